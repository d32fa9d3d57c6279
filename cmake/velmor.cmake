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
    gtest_discover_tests(velmor_${lib}_tests DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "VELMOR_CLOUD_METADATA_ENDPOINT=127.0.0.1:9")
  endif()
endfunction()
