# cmake -DWRITER=<WriteVersion.cmake> -DWORK=<scratch dir> -P write_version_test.cmake
#
# The version header names the revision of its own checkout ("00000000"
# outside one, even inside another repository), follows a new commit, and
# is left untouched when its text would not change.
find_program(GIT git REQUIRED)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/src")
set(header "${WORK}/version_text.hpp")

function(expect_version revision)
  execute_process(COMMAND ${CMAKE_COMMAND} -DVUSK_VERSION=0.1.0 -DSOURCE_DIR=${WORK}/src
                          -DOUTPUT=${header} -P ${WRITER}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "writer failed: ${status}")
  endif()
  file(READ "${header}" content)
  string(TIMESTAMP today "%Y-%m-%d" UTC)
  if(NOT content MATCHES "kVersionText\\[\\] = \"0\\.1\\.0 \\(${revision} ([0-9-]+)\\)\";")
    message(FATAL_ERROR "expected revision ${revision} in:\n${content}")
  endif()
  if(NOT CMAKE_MATCH_1 MATCHES "^[0-9][0-9][0-9][0-9]-[0-1][0-9]-[0-3][0-9]$")
    message(FATAL_ERROR "not a date: ${CMAKE_MATCH_1}")
  endif()
endfunction()

function(git)
  execute_process(COMMAND ${GIT} -c user.name=t -c user.email=t@example.invalid
                          -c commit.gpgsign=false ${ARGN}
                  WORKING_DIRECTORY "${WORK}/src" RESULT_VARIABLE status
                  OUTPUT_QUIET ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "git ${ARGN} failed")
  endif()
endfunction()

function(head out)
  execute_process(COMMAND ${GIT} rev-parse HEAD WORKING_DIRECTORY "${WORK}/src"
                  OUTPUT_VARIABLE full OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(SUBSTRING "${full}" 0 8 short)
  set(${out} "${short}" PARENT_SCOPE)
endfunction()

expect_version("00000000")

git(init -q)
git(commit -q --allow-empty -m one)
head(first)
expect_version("${first}")

# Unchanged text: the file keeps its old time, so nothing recompiles.
execute_process(COMMAND touch -d "2000-01-01 00:00:00" "${header}")
expect_version("${first}")
file(TIMESTAMP "${header}" stamp "%Y" UTC)
if(NOT stamp STREQUAL "2000")
  message(FATAL_ERROR "unchanged header was rewritten")
endif()

git(commit -q --allow-empty -m two)
head(second)
if(second STREQUAL first)
  message(FATAL_ERROR "two commits with one id")
endif()
expect_version("${second}")
