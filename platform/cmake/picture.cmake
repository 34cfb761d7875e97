# picture: BMP and PNG through gdk-pixbuf (no display, no GTK).
pkg_check_modules(PLAT_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
target_link_libraries(platform PRIVATE PkgConfig::PLAT_PIXBUF)

# The picture tests read their fixtures from the source folder.
function(pelmora_picture_test_data)
  if(TARGET platform_picture_test)
    target_compile_definitions(platform_picture_test PRIVATE
      PLAT_TEST_DATA="${PROJECT_SOURCE_DIR}/platform/tests/data")
    target_link_libraries(platform_shapedwindow_test PRIVATE pelmora_gtk_lsan)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL pelmora_picture_test_data)

# The shaped-window test reads the window's shape back from an Xvfb server.
pkg_check_modules(PLAT_XSHAPE IMPORTED_TARGET GLOBAL x11 xext)
function(pelmora_shapedwindow_test_libs)
  if(TARGET platform_shapedwindow_test)
    target_compile_definitions(platform_shapedwindow_test PRIVATE
      PLAT_TEST_DATA="${PROJECT_SOURCE_DIR}/platform/tests/data")
    if(PLAT_XSHAPE_FOUND)
      target_compile_definitions(platform_shapedwindow_test PRIVATE PLAT_HAVE_XSHAPE=1)
      target_link_libraries(platform_shapedwindow_test PRIVATE PkgConfig::PLAT_XSHAPE)
    endif()
    if(TARGET platform_gtk)
      add_dependencies(platform_shapedwindow_test platform_gtk)
    endif()
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL pelmora_shapedwindow_test_libs)
