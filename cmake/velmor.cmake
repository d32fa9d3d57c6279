# velmor_library(name dir DEPS ...): a static library from every .cpp below dir,
# or an interface library while the directory holds headers only.
function(velmor_library name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${dir}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE velmor_flags)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# velmor_test_binary(lib target): one GoogleTest binary from tests/cpp/<lib>/*.cpp.
function(velmor_test_binary lib target)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/cpp/${lib}/*.cpp)
  if(srcs)
    add_executable(velmor_${lib}_tests ${srcs})
    target_include_directories(velmor_${lib}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/cpp)
    target_link_libraries(velmor_${lib}_tests PRIVATE velmor_flags ${target} GTest::gtest_main GTest::gmock)
    target_compile_options(velmor_${lib}_tests PRIVATE ${VELMOR_TEST_FLAGS})
    velmor_add_gtests(velmor_${lib}_tests ENVIRONMENT "VELMOR_CLOUD_METADATA_ENDPOINT=127.0.0.1:9")
  endif()
endfunction()

# velmor_add_gtests(target [ENVIRONMENT var=value ...]): registers a GoogleTest binary's tests
# with ctest. In the release tree each test is a ctest test of its own (one process each: quick
# to single out with -R). Under the sanitizers a process takes about a second to start, which
# across hundreds of tests costs more than the tests themselves: there the binary runs as
# VELMOR_TEST_SHARDS shards (GoogleTest's own sharding), so every test still runs, ctest -j
# still spreads the shards over the cores, and a failing test is named in its shard's output (a
# crash under the last "[ RUN      ]" line).
function(velmor_add_gtests target)
  cmake_parse_arguments(ARG "" "" "ENVIRONMENT" ${ARGN})
  if(VELMOR_SANITIZE)
    foreach(shard RANGE 1 ${VELMOR_TEST_SHARDS})
      math(EXPR index "${shard} - 1")
      add_test(NAME ${target}.shard${shard}of${VELMOR_TEST_SHARDS} COMMAND ${target})
      set_tests_properties(${target}.shard${shard}of${VELMOR_TEST_SHARDS} PROPERTIES
        ENVIRONMENT "${ARG_ENVIRONMENT};GTEST_TOTAL_SHARDS=${VELMOR_TEST_SHARDS};GTEST_SHARD_INDEX=${index}")
    endforeach()
  else()
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()
