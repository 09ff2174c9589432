include(GoogleTest)

# What the ThreadSanitizer and fuzz runs build: only the tests labelled tsan and the fuzz targets,
# not the whole tree again.
add_custom_target(ostrik_tsan_tests)
add_custom_target(ostrik_fuzzers)

# ostrik_add_gtests(DIR <folder> PREFIX <name prefix> LABEL <area> LIBS <libraries...>)
#
# The test files of a folder share a few test executables instead of one each: linking GoogleTest
# and our libraries into every file's own program was most of the build. Files are grouped by their
# label set, so one executable holds the files of one area with the same flags, and every case is
# registered with ctest one by one (each runs in its own process, as before).
# A file may name its own labels on a line of its own near the top:
#   // test-label: store tsan
# The first word is its area (core, store, cloud, daemon, bpf, win32, wdk, service, driver, ui,
# e2e); "tsan" adds it to the ThreadSanitizer run and "serial" runs it alone.
#
# Each file still has a target of its own, <PREFIX>_<file stem> (an object library that its group's
# executable links), so a folder can give one file compile definitions, libraries or build-order
# dependencies: target_compile_definitions(ctl_keelstone_ctl_test ...), add_dependencies(...).
function(ostrik_add_gtests)
  cmake_parse_arguments(A "" "DIR;PREFIX;LABEL" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${A_DIR}/*_test.cpp)
  set(groups "")
  foreach(source IN LISTS sources)
    get_filename_component(stem ${source} NAME_WE)
    set(labels ${A_LABEL})
    file(STRINGS ${source} marker REGEX "^// test-label: " LIMIT_COUNT 1)
    if(marker)
      string(REGEX REPLACE "^// test-label: *" "" marker "${marker}")
      string(STRIP "${marker}" marker)
      string(REGEX REPLACE " +" ";" labels "${marker}")
    endif()
    # The group: the area, then the other labels in a fixed order, so "win32 serial tsan" and
    # "win32 tsan serial" share one executable.
    list(GET labels 0 area)
    set(flags ${labels})
    list(REMOVE_AT flags 0)
    list(REMOVE_DUPLICATES flags)
    list(SORT flags)
    set(group ${A_PREFIX}_tests)
    if(NOT area STREQUAL A_LABEL)
      string(APPEND group _${area})
    endif()
    foreach(flag IN LISTS flags)
      string(APPEND group _${flag})
    endforeach()
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
      set(${group}_labels ${area} ${flags})
      set(${group}_files "")
    endif()
    list(APPEND ${group}_files ${A_PREFIX}_${stem})

    set(target ${A_PREFIX}_${stem})
    add_library(${target} OBJECT ${source})
    target_link_libraries(${target} PRIVATE ${A_LIBS} ostrik_warnings GTest::gmock GTest::gtest Threads::Threads)
    target_compile_definitions(${target} PRIVATE
      OSTRIK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" OSTRIK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  endforeach()

  foreach(target IN LISTS groups)
    set(labels ${${target}_labels})
    add_executable(${target})
    target_link_libraries(${target} PRIVATE ${${target}_files}
      ${A_LIBS} ostrik_warnings GTest::gmock GTest::gtest_main Threads::Threads)
    # gtest_discover_tests flattens a list-valued property into separate words, so the tests
    # get their first label here and the whole list from a script that runs after discovery.
    list(GET labels 0 area)
    set(props LABELS ${area})
    if("serial" IN_LIST labels)
      list(APPEND props RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES ${props})
    list(LENGTH labels label_count)
    if(label_count GREATER 1)
      set(labels_script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
      file(WRITE ${labels_script}
        "foreach(t IN LISTS ${target}_TESTS)\n"
        "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${labels}\")\n"
        "endforeach()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_script})
    endif()
    set_property(GLOBAL APPEND PROPERTY OSTRIK_TEST_TARGETS ${target})
    if("tsan" IN_LIST labels)
      add_dependencies(ostrik_tsan_tests ${target})
    endif()
  endforeach()
endfunction()

# ostrik_add_fuzzers(DIR <folder> PREFIX <name prefix> LIBS <libraries...>)
# One libFuzzer executable per *_fuzz.cpp in the fuzz build. A seed corpus lives in
# <folder>/corpus/<stem>/ when there is one. Every other build makes each harness a replay test
# instead (FuzzReplay.<stem>, in the area the prefix begins with): its seeds and inputs derived
# from them, under whatever sanitizer the build has, so that no harness goes untested when the
# fuzzers do not run.
function(ostrik_add_fuzzers)
  cmake_parse_arguments(A "" "DIR;PREFIX" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${A_DIR}/*_fuzz.cpp)
  if(NOT OSTRIK_FUZZ)
    string(REGEX REPLACE "_.*" "" area "${A_PREFIX}")
    foreach(source IN LISTS sources)
      get_filename_component(stem ${source} NAME_WE)
      set(target fuzz_replay_${A_PREFIX}_${stem})
      add_executable(${target} ${source} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay/fuzz_replay_main.cpp)
      target_link_libraries(${target} PRIVATE ${A_LIBS})
      set(corpus "")
      if(IS_DIRECTORY ${A_DIR}/corpus/${stem})
        set(corpus ${A_DIR}/corpus/${stem})
      endif()
      add_test(NAME FuzzReplay.${stem} COMMAND ${target} "${corpus}")
      set_tests_properties(FuzzReplay.${stem} PROPERTIES LABELS ${area})
    endforeach()
    return()
  endif()
  foreach(source IN LISTS sources)
    get_filename_component(stem ${source} NAME_WE)
    set(target fuzz_${A_PREFIX}_${stem})
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE ${A_LIBS})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_dependencies(ostrik_fuzzers ${target})
    set(corpus "")
    if(IS_DIRECTORY ${A_DIR}/corpus/${stem})
      set(corpus ${A_DIR}/corpus/${stem})
    endif()
    set_property(GLOBAL APPEND PROPERTY OSTRIK_FUZZERS "${target}=${corpus}")
  endforeach()
  # The list the fuzz runner reads: "<executable>=<seed corpus folder>" a line.
  get_property(all GLOBAL PROPERTY OSTRIK_FUZZERS)
  string(REPLACE ";" "\n" text "${all}")
  file(WRITE ${PROJECT_BINARY_DIR}/fuzzers.txt "${text}\n")
endfunction()

# ostrik_add_benchmarks(DIR <folder> LIBS <libraries...>)
# One Google Benchmark (or plain bench) program per *_bench.cpp.
function(ostrik_add_benchmarks)
  if(NOT OSTRIK_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "DIR" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${A_DIR}/*_bench.cpp)
  foreach(excluded IN LISTS A_EXCLUDE)
    list(REMOVE_ITEM sources ${A_DIR}/${excluded})
  endforeach()
  foreach(source IN LISTS sources)
    get_filename_component(stem ${source} NAME_WE)
    add_executable(${stem} ${source})
    target_link_libraries(${stem} PRIVATE ${A_LIBS} ostrik_warnings benchmark::benchmark Threads::Threads)
    set_target_properties(${stem} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  endforeach()
endfunction()
