# tray: the desktop icon test runs against the GTK helper under Xvfb.
function(pelmora_tray_test_libs)
  if(TARGET platform_tray_test)
    target_sources(platform_tray_test PRIVATE
      ${PROJECT_SOURCE_DIR}/platform/testsupport/gtk_lsan_suppressions.cpp)
  endif()
  if(TARGET platform_tray_test AND TARGET platform_gtk)
    add_dependencies(platform_tray_test platform_gtk)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL pelmora_tray_test_libs)
