# cmake -DVUSK_VERSION=<x.y.z> -DSOURCE_DIR=<checkout> -DOUTPUT=<header> -P WriteVersion.cmake
#
# Writes the header that holds the version text
#   "<x.y.z> (<first 8 hex digits of the checkout's revision> <UTC date YYYY-MM-DD>)"
# with "00000000" when the source is not a git checkout (or git is missing).
# Leaves OUTPUT untouched when it already holds exactly that text.
foreach(var VUSK_VERSION SOURCE_DIR OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "WriteVersion.cmake: ${var} not set")
  endif()
endforeach()

set(revision "00000000")
find_program(VUSK_GIT git)
if(VUSK_GIT)
  # Only the checkout's own revision: a source tree unpacked inside some
  # other repository must not take that repository's revision.
  execute_process(COMMAND ${VUSK_GIT} rev-parse --show-toplevel HEAD
    WORKING_DIRECTORY ${SOURCE_DIR}
    RESULT_VARIABLE status OUTPUT_VARIABLE lines ERROR_QUIET
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0)
    string(REPLACE "\n" ";" lines "${lines}")
    list(LENGTH lines count)
    if(count EQUAL 2)
      list(GET lines 0 top)
      list(GET lines 1 head)
      file(REAL_PATH "${top}" top)
      file(REAL_PATH "${SOURCE_DIR}" source)
      if(top STREQUAL source AND head MATCHES "^[0-9a-f]+$")
        string(SUBSTRING "${head}" 0 8 revision)
      endif()
    endif()
  endif()
endif()

string(TIMESTAMP date "%Y-%m-%d" UTC)
set(text "${VUSK_VERSION} (${revision} ${date})")
set(content "#pragma once
// Written by the build on every run (cmake/WriteVersion.cmake); not a source.

namespace vusk {

// \"${VUSK_VERSION} (\" + 8 hex digits of the source revision + \" \" + build date + \")\".
inline constexpr char kVersionText[] = \"${text}\";

}  // namespace vusk
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
