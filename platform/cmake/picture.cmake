# picture: BMP and PNG through gdk-pixbuf (no display, no GTK).
pkg_check_modules(PLAT_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
target_link_libraries(platform PRIVATE PkgConfig::PLAT_PIXBUF)

# The picture tests read their fixtures from the source folder.
function(pelmora_picture_test_data)
  if(TARGET platform_picture_test)
    target_compile_definitions(platform_picture_test PRIVATE
      PLAT_TEST_DATA="${PROJECT_SOURCE_DIR}/platform/tests/data")
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL pelmora_picture_test_data)
