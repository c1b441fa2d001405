# vusk_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest binary whose cases CTest runs one by one.
function(vusk_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  vusk_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "VUSK_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
