# vusk_test(<name> SOURCES <files...> LIBS <targets...>)
# One GoogleTest binary whose cases CTest runs one by one, each taking one
# "cpu" slot or, if named in cmake/WaitingTests.cmake, a "wait" slot.
#
# Every test binary reuses one precompiled header of GoogleTest, GoogleMock,
# fmt and spdlog (built once, in vusk_test_pch), which most of a test's
# compile time would otherwise go to.
add_library(vusk_test_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
target_link_libraries(vusk_test_pch PUBLIC GTest::gtest GTest::gmock vusk_fmt vusk_spdlog)
target_precompile_headers(vusk_test_pch PRIVATE
  <gmock/gmock.h> <gtest/gtest.h> <fmt/format.h> <spdlog/spdlog.h>)
vusk_warnings(vusk_test_pch)

include(${CMAKE_CURRENT_LIST_DIR}/WaitingTests.cmake)

function(vusk_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} vusk_test_pch GTest::gtest GTest::gmock
                                        GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM vusk_test_pch)
  vusk_warnings(${name})
  set(env "VUSK_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
  if(DEFINED VUSK_WAITING_${name})
    list(JOIN VUSK_WAITING_${name} ":" waiting)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${waiting}"
      PROPERTIES ENVIRONMENT ${env} RESOURCE_GROUPS cpu:1)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "${waiting}"
      PROPERTIES ENVIRONMENT ${env} RESOURCE_GROUPS wait:1 COST 1000)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT ${env} RESOURCE_GROUPS cpu:1)
  endif()
endfunction()
