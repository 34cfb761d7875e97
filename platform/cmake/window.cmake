# window service: the peer program of the multi-process tests and the
# cross-process send benchmark.
if(PELMORA_TESTS)
  add_executable(window_peer ${CMAKE_CURRENT_SOURCE_DIR}/tests/window_peer.cpp)
  target_link_libraries(window_peer PRIVATE platform)
  # The test executable is made after this fragment; tie them up at the end.
  function(pelmora_window_test_needs_peer)
    if(TARGET platform_window_test)
      add_dependencies(platform_window_test window_peer)
    endif()
  endfunction()
  cmake_language(DEFER CALL pelmora_window_test_needs_peer)
endif()
pelmora_add_bench(window_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/window_bench.cpp LIBS platform)
