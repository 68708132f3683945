# Helpers shared by every module's CMakeLists.txt.

# Adds every folder below DIR that has a CMakeLists.txt, parents before their
# children, each once (a CMakeLists.txt may add its own subfolders first).
# A *.cmake fragment in a module folder would be ignored: it is refused.
function(nusk_add_subdirs dir)
  file(GLOB fragments ${dir}/*.cmake)
  if(fragments)
    message(FATAL_ERROR "${fragments}: module folders have one CMakeLists.txt, no *.cmake fragments")
  endif()
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
  list(SORT children)
  foreach(child ${children})
    set(path ${dir}/${child})
    if(NOT IS_DIRECTORY ${path} OR child MATCHES "^[._]")
      continue()
    endif()
    get_property(added GLOBAL PROPERTY NUSK_ADDED_DIRS)
    if(EXISTS ${path}/CMakeLists.txt AND NOT path IN_LIST added)
      set_property(GLOBAL APPEND PROPERTY NUSK_ADDED_DIRS ${path})
      if(path MATCHES "^${CMAKE_SOURCE_DIR}/bench/")
        nusk_add_bench_dir(${path})
      else()
        add_subdirectory(${path})
      endif()
    endif()
    nusk_add_subdirs(${path})
  endforeach()
endfunction()

# A benchmark folder: its targets also belong to `benchmarks`, and with
# NUSK_BENCH_IN_ALL=OFF only to it.
function(nusk_add_bench_dir path)
  if(NUSK_BENCH_IN_ALL)
    add_subdirectory(${path})
  else()
    add_subdirectory(${path} EXCLUDE_FROM_ALL)
  endif()
  get_property(targets DIRECTORY ${path} PROPERTY BUILDSYSTEM_TARGETS)
  # A reference build of someone else's code (marked NUSK_BENCH_REFERENCE)
  # is left to the script that runs its comparison: the test run has
  # nothing of ours to check in it.
  foreach(t ${targets})
    get_target_property(ref ${t} NUSK_BENCH_REFERENCE)
    if(ref)
      list(REMOVE_ITEM targets ${t})
    endif()
  endforeach()
  if(targets)
    add_dependencies(benchmarks ${targets})
  endif()
endfunction()

# Compiles the sources of TARGET as unity units of up to 8: sources of one
# module instantiate the same heavy templates (Asio's coroutine machinery,
# fmt, gtest), and a unit emits those once instead of once per source, which
# cuts the compile time by a third or more. In a unity unit the sources count
# as included files, so g++ warns about their file-local types inside
# coroutine frames as if they were declared in a header.
function(nusk_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# nusk_library(name SOURCES a.cpp ... [DEPS lib ...] [NO_UNITY])
# NO_UNITY compiles the sources one by one, for sources whose file-local
# names clash.
function(nusk_library name)
  cmake_parse_arguments(A "NO_UNITY" "" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
    if(NOT A_NO_UNITY)
      nusk_unity(${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

# Umbrella targets so sanitizer builds compile only what they run.
if(NOT TARGET unit_tests)
  add_custom_target(unit_tests)
  add_custom_target(integration_tests)
  add_custom_target(benchmarks)
  add_custom_target(tsan_tests)
endif()

# nusk_test(name SOURCES a_test.cpp ... [DEPS lib ...] [LABELS l ...] [TSAN]
#           [NO_UNITY])
# Registers a GoogleTest executable with CTest. Label "unit" is the default;
# "integration" tests need the database and etcd that scripts/test starts.
# TSAN marks a concurrency test that the ThreadSanitizer build also runs.
# The sources of a test are compiled as unity units (nusk_unity); NO_UNITY
# compiles them one by one, for sources whose file-local names clash.
function(nusk_test name)
  cmake_parse_arguments(A "TSAN;NO_UNITY" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(A_TSAN)
    list(APPEND A_LABELS tsan)
    add_dependencies(tsan_tests ${name})
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  # Each test process runs through a launcher that logs how it ended.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/cmake/test_launcher.sh")
  if(NOT A_NO_UNITY)
    nusk_unity(${name})
  endif()
  if("unit" IN_LIST A_LABELS)
    add_dependencies(unit_tests ${name})
  elseif("integration" IN_LIST A_LABELS)
    add_dependencies(integration_tests ${name})
  endif()
  # gtest_discover_tests flattens a list-valued property, so several labels
  # travel as one joined label; ctest -L matches by regex ("-L tsan").
  list(JOIN A_LABELS "-" joined_labels)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${joined_labels}" TIMEOUT 300)
endfunction()

# nusk_py_test(name SCRIPT path [LABELS l ...] [ARGS ...]): a Python test run
# with the system interpreter (the one that has the Debian Python packages).
# GRPC_ENABLE_FORK_SUPPORT=false: tests/e2e/harness.py says why.
function(nusk_py_test name)
  cmake_parse_arguments(A "" "SCRIPT" "LABELS;ARGS;DEPENDS" ${ARGN})
  if(NOT A_LABELS)
    set(A_LABELS e2e)
  endif()
  add_test(NAME ${name} COMMAND /usr/bin/python3 ${A_SCRIPT} ${A_ARGS}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT 600
    ENVIRONMENT "NUSK_BUILD_DIR=${CMAKE_BINARY_DIR};NUSK_SOURCE_DIR=${CMAKE_SOURCE_DIR};NUSK_SANITIZE=${NUSK_SANITIZE};GRPC_ENABLE_FORK_SUPPORT=false")
endfunction()
