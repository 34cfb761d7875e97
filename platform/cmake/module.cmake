# module: dlopen/dladdr come with ${CMAKE_DL_LIBS} (linked by platform).
# Test library for the module tests, built beside the programs as libtestmod.so.
include(${CMAKE_CURRENT_LIST_DIR}/version.cmake)
if(PELMORA_TESTS)
  add_library(testmod SHARED ${CMAKE_CURRENT_SOURCE_DIR}/testhelpers/testmod.cpp)
  target_link_libraries(testmod PRIVATE platform)
  pelmora_version_stamp(testmod VERSION 1.2.3.4 DESCRIPTION "Module \"test\" library")
endif()
