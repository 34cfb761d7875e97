# dialogs: the GTK 3 boxes live in their own library, loaded by `platform`
# with dlopen only when a display is present; `platform` never links GTK.
pkg_check_modules(PLAT_GTK3 IMPORTED_TARGET gtk+-3.0)
# The web views (plat/webview.h) join the helper when WebKitGTK is there.
pkg_check_modules(PLAT_WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
if(PLAT_GTK3_FOUND)
  add_library(platform_gtk SHARED ${CMAKE_CURRENT_SOURCE_DIR}/gtk/dialogs_gtk.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/shape_gtk.cpp ${CMAKE_CURRENT_SOURCE_DIR}/gtk/tray_gtk.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gtk/form_gtk.cpp)
  target_link_libraries(platform_gtk PRIVATE PkgConfig::PLAT_GTK3)
  # The tray silences GTK's deprecation warnings for the whole file.
  pelmora_unity_alone(gtk/tray_gtk.cpp)
  pelmora_unity(platform_gtk)
  # Boxes ask the server where their owner window is (Xlib).
  pkg_check_modules(PLAT_X11 IMPORTED_TARGET x11)
  if(PLAT_X11_FOUND)
    target_link_libraries(platform_gtk PRIVATE PkgConfig::PLAT_X11)
  endif()
  if(PLAT_WEBKIT_FOUND)
    target_sources(platform_gtk PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/gtk/webview_gtk.cpp)
    target_link_libraries(platform_gtk PRIVATE PkgConfig::PLAT_WEBKIT)
  else()
    message(STATUS "webkit2gtk-4.1 not found: no web views")
  endif()
  add_dependencies(platform platform_gtk)
else()
  message(STATUS "gtk+-3.0 not found: message boxes answer from the headless recorder only")
endif()

# The drawn boxes' test types keys into them on a private Xvfb (XTest).
pkg_check_modules(PLAT_XTST IMPORTED_TARGET xtst x11)
function(pelmora_dialogs_display_test_libs)
  if(NOT TARGET platform_dialogs_display_test)
    return()
  endif()
  target_link_libraries(platform_dialogs_display_test PRIVATE pelmora_gtk_lsan pelmora_xvfb)
  if(TARGET PkgConfig::PLAT_XTST)
    target_link_libraries(platform_dialogs_display_test PRIVATE PkgConfig::PLAT_XTST)
  endif()
  if(TARGET platform_gtk)
    add_dependencies(platform_dialogs_display_test platform_gtk)
  endif()
endfunction()
cmake_language(DEFER CALL pelmora_dialogs_display_test_libs)
