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
