# Fuzz targets of the platform parsers of outside input (INI files, command
# lines, version stamps of files, restart lists, desktop entries, the web
# view bridge's requests, paths resolved into the drive folders); each
# corpus also runs as a test.
foreach(target profile cmdline version pending_renames desktop_entry webview_bridge outside_path)
  pelmora_add_fuzzer(platform_${target}_fuzz LABEL platform
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${target}_fuzz.cpp
    LIBS platform
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/platform_${target}_fuzz)
endforeach()
