# sync service: the contention benchmark of the waitable layer.
pelmora_add_bench(sync_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bench/sync_bench.cpp LIBS platform)
