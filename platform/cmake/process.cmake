# process: posix_spawn and /proc need nothing beyond libc.
# Child program for the process, mutex and version tests.
if(PELMORA_TESTS)
  add_executable(platform_testchild ${CMAKE_CURRENT_SOURCE_DIR}/testhelpers/testchild.cpp)
  target_link_libraries(platform_testchild PRIVATE platform)
endif()
