# Helpers shared by every library folder.

# pelmora_add_gtest(NAME LABEL <deliverable> SOURCES ... [LIBS ...] [LABELS ...]
#                   [TIMEOUT s] [BOTH_OS] [WHOLE] [SERIAL])
# One test executable, labelled with its deliverable. Each test case runs as
# its own CTest test (process), so cases run in parallel and process-wide
# objects start fresh. BOTH_OS registers every case a second time with
# PELMORA_LEGACY_OS=1 (prefix "legacy."), for code with two OS-generation
# paths. WHOLE registers the executable as one CTest test instead. SERIAL
# runs its cases one at a time (for cases whose protocol timers a loaded
# machine would overrun): beside the other tests, whose load is the usual
# one test per core, but never beside each other. Running them alone left
# the other cores idle while they mostly wait on their timers.
# The cases are listed when the program is linked, in parallel with the rest
# of the build: listing them when ctest starts ran every test program once,
# one after the other, before the first test.
# Test programs' own sources (and the fuzz targets' replay builds) are built
# without optimisation: they are most of the build's compile time, and
# optimising test bodies buys the tests nothing; the libraries under test
# keep the build's flags. Line tables are enough for the sanitizers' reports.
# -pthread everywhere: the GTK tests get it from GTK's flags, and the shared
# precompiled header (below) serves only files compiled with the same macros.
function(pelmora_test_compile_options target)
  target_compile_options(${target} PRIVATE -O0 -g1 -pthread)
endfunction()

# The test framework's header (and the library headers tests use most) are
# compiled once and reused by every test program: parsing them was a third of
# each test file's compile time.
if(PELMORA_TESTS)
  # Built as the test programs are (a program: -fPIE), or they cannot use it.
  add_executable(pelmora_test_pch ${PROJECT_SOURCE_DIR}/cmake/test_pch.cpp)
  set_target_properties(pelmora_test_pch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/pch)
  target_link_libraries(pelmora_test_pch PRIVATE GTest::gtest Threads::Threads)
  pelmora_test_compile_options(pelmora_test_pch)
  target_precompile_headers(pelmora_test_pch PRIVATE
    <gtest/gtest.h> <chrono> <filesystem> <fstream> <functional> <map> <memory>
    <mutex> <set> <sstream> <string> <thread> <vector>)
endif()

# A test program of several C++ sources compiles them as one batch (see
# pelmora_unity): each of its files spent most of its time on the headers of
# the code under test, which the batch parses once.
function(pelmora_test_unity target)
  set(cxx ${ARGN})
  list(FILTER cxx INCLUDE REGEX "\\.(cpp|cc|cxx)$")
  list(LENGTH cxx count)
  if(count GREATER 1)
    pelmora_unity(${target} BATCH 0)
  endif()
endfunction()

function(pelmora_add_gtest name)
  if(NOT PELMORA_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "BOTH_OS;WHOLE;SERIAL" "LABEL;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(serial_props)
  if(T_SERIAL)
    set(serial_props RESOURCE_LOCK pelmora_serial)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} pelmora_testsupport GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  pelmora_test_compile_options(${name})
  target_precompile_headers(${name} REUSE_FROM pelmora_test_pch)
  pelmora_test_unity(${name} ${T_SOURCES})
  set(labels ${T_LABEL} ${T_LABELS})
  if(T_WHOLE)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT} ${serial_props})
    if(T_BOTH_OS)
      add_test(NAME legacy.${name} COMMAND ${name})
      set_tests_properties(legacy.${name} PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
                           ENVIRONMENT "PELMORA_LEGACY_OS=1")
    endif()
    return()
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE POST_BUILD
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${serial_props})
  if(T_BOTH_OS)
    gtest_discover_tests(${name}
      DISCOVERY_MODE POST_BUILD
      DISCOVERY_TIMEOUT 60
      TEST_PREFIX legacy.
      TEST_LIST ${name}_LEGACY_TESTS
      PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "PELMORA_LEGACY_OS=1")
  endif()
  # Discovery flattens list-valued properties, so labels (a list) are set by
  # a script that runs after the discovered tests exist.
  set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
  file(WRITE ${label_script}
    "foreach(list ${name}_TESTS ${name}_LEGACY_TESTS)\n"
    "  if(DEFINED \${list} AND NOT \"\${\${list}}\" STREQUAL \"\")\n"
    "    set_tests_properties(\${\${list}} PROPERTIES LABELS \"${labels}\")\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
endfunction()

# pelmora_no_undefined(<target>): a shared library must resolve every symbol
# at link time. Not in sanitizer builds: there the sanitizer runtime is linked
# into the program only, so a library's references to it stay open until load.
function(pelmora_no_undefined target)
  if(NOT PELMORA_SANITIZE)
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
endfunction()

# pelmora_program_objects(<name> <source>...): sources that several programs
# are linked from, compiled once as the object library <name> and as a
# program's own sources are (-fPIE rather than a library's -fPIC). Each
# program lists $<TARGET_OBJECTS:<name>> among its sources; link <name> to
# the libraries whose headers and definitions the sources compile with.
function(pelmora_program_objects name)
  add_library(${name} OBJECT ${ARGN})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${name} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
endfunction()

# pelmora_add_fuzzer(NAME LABEL <deliverable> SOURCES ... [LIBS ...] CORPUS <dir>)
# A libFuzzer target (LLVMFuzzerTestOneInput). In a PELMORA_FUZZ build (clang)
# it links against libFuzzer; in every other build it links a small driver
# that replays each file of the corpus, and that replay is a CTest test.
if(NOT PELMORA_FUZZ)
  # The replay driver, compiled once for every fuzz target.
  add_library(pelmora_fuzz_replay OBJECT ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
endif()

function(pelmora_add_fuzzer name)
  cmake_parse_arguments(F "" "LABEL;CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(PELMORA_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    # Listed for the campaign script (scripts/fuzz.sh --all).
    set_property(GLOBAL APPEND PROPERTY PELMORA_FUZZ_TARGETS "${name}\t${F_CORPUS}")
  else()
    target_link_libraries(${name} PRIVATE pelmora_fuzz_replay)
    pelmora_test_compile_options(${name})
    pelmora_test_unity(${name} ${F_SOURCES})
    if(PELMORA_TESTS)
      add_test(NAME fuzz.${name} COMMAND ${name} ${F_CORPUS})
      set_tests_properties(fuzz.${name} PROPERTIES LABELS "${F_LABEL};fuzz" TIMEOUT 300)
    endif()
  endif()
endfunction()

# pelmora_add_bench(NAME SOURCES ... [LIBS ...]): a benchmark program, built
# only with PELMORA_BENCH (the release tree). Its command line is a tool's
# (toolargs::Operands: --help and --version before any work, a usage error
# for what it cannot take); a tree built with tests as well runs it in the
# tools sweep.
function(pelmora_add_bench name)
  if(NOT PELMORA_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} Threads::Threads)
  pelmora_tool(${name} DESCRIPTION "Benchmark")
endfunction()

# pelmora_tool(<target> DESCRIPTION <text> [PASS_THROUGH] [STANDALONE])
# pelmora_tool(<target> GIVEN)
# One of our own tools: the shared argument helper (-h/--help, --version,
# unknown options) and the build's version stamp. PASS_THROUGH marks a
# program that hands its command line on unread (it answers --help and
# --version only as its sole argument). STANDALONE links nothing (a program
# copied away from the build's libraries); it gets the stamp's text as
# PELMORA_TOOL_VERSION. GIVEN marks a program whose command line callers
# write in its Windows form (the launcher, the patchers, the setup manager):
# it answers --help and --version only as its sole argument, says on stderr
# what is wrong with a line it cannot use and exits 2; it carries its own
# version stamp. The tools sweep test runs each, under its file's name.
include(${PROJECT_SOURCE_DIR}/platform/cmake/version.cmake)
function(pelmora_tool target)
  cmake_parse_arguments(P "PASS_THROUGH;STANDALONE;GIVEN" "DESCRIPTION" "" ${ARGN})
  if(P_STANDALONE)
    target_compile_definitions(${target} PRIVATE "PELMORA_TOOL_VERSION=\"${PROJECT_VERSION}.0 (${P_DESCRIPTION})\"")
  else()
    target_link_libraries(${target} PRIVATE toolargs)
  endif()
  if(NOT P_GIVEN)
    pelmora_version_stamp(${target} VERSION ${PROJECT_VERSION} DESCRIPTION "${P_DESCRIPTION}")
  endif()
  set(mode checked)
  if(P_PASS_THROUGH)
    set(mode pass)
  elseif(P_GIVEN)
    set(mode given)
  endif()
  set_property(GLOBAL APPEND PROPERTY PELMORA_TOOLS "${target}|${mode}")
endfunction()

# pelmora_unity(<target> [BATCH n]): the target's sources are compiled a few
# at a time (n, 8 unless given; 0: all of them) as one file (a unity build,
# with PELMORA_UNITY_BUILD), so the headers they share are parsed, and the
# inline code they share is generated, once per batch rather than once per
# source. Sources of one batch share one scope:
# two files that define the same name at file scope (a static function or
# variable, a name in an unnamed namespace, a macro) stop the build with
# "redefinition of" or "redefined", naming both files. Rename one of them or
# list the file with pelmora_unity_alone().
function(pelmora_unity target)
  if(NOT PELMORA_UNITY_BUILD)
    return()
  endif()
  cmake_parse_arguments(U "" "BATCH" "" ${ARGN})
  if(NOT DEFINED U_BATCH)
    set(U_BATCH 8)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${U_BATCH})
  # In a batch every source is an included file, so g++ takes each type that
  # uses one of its unnamed-namespace types for a header's, and warns.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endfunction()

# pelmora_unity_alone(<file>...): sources of a pelmora_unity target that are
# compiled on their own, outside its batches. Paths relative to the calling
# folder, which must be the target's.
function(pelmora_unity_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
