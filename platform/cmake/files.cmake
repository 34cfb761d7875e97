# File services: zip archives on minizip and zlib; fuzz targets of the
# confined join and the zip reader; the extraction benchmark.
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
find_package(ZLIB REQUIRED)
target_link_libraries(platform PRIVATE PkgConfig::MINIZIP ZLIB::ZLIB)

foreach(target confined zip)
  pelmora_add_fuzzer(platform_${target}_fuzz LABEL platform
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${target}_fuzz.cpp
    LIBS platform
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/platform_${target}_fuzz)
endforeach()

pelmora_add_bench(zip_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/zip_bench.cpp LIBS platform)
