# inet service: HTTP(S)/FTP and the cookie store on libcurl.
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(platform PRIVATE PkgConfig::LIBCURL)
# Extra trusted roots are added to the TLS context libcurl (OpenSSL build) makes.
find_package(OpenSSL REQUIRED COMPONENTS SSL Crypto)
target_link_libraries(platform PRIVATE OpenSSL::SSL OpenSSL::Crypto)

# The inet tests and benchmark run against the loopback servers of
# tools/httpstub, a folder added after this one: link them once every folder
# is known.
function(pelmora_inet_link_test_servers)
  if(TARGET platform_inet_test)
    target_link_libraries(platform_inet_test PRIVATE httpstublib)
  endif()
  if(TARGET platform_checkedfetch_test)
    target_link_libraries(platform_checkedfetch_test PRIVATE httpstublib)
  endif()
  if(TARGET platform_hoststest_test)
    target_link_libraries(platform_hoststest_test PRIVATE httpstublib)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL pelmora_inet_link_test_servers)

pelmora_add_bench(inet_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/inet_bench.cpp
  LIBS platform httpstublib)

foreach(fuzzer inet_url_fuzzer inet_cookie_fuzzer checkedfetch_fuzzer inet_answer_fuzzer)
  pelmora_add_fuzzer(${fuzzer} LABEL platform
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/${fuzzer}.cpp
    LIBS platform
    CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${fuzzer})
endforeach()
# The answer reader is the service's own (src/inet_answer.h): fed lines as
# libcurl hands them over, without a server.
target_include_directories(inet_answer_fuzzer PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
