# The version text "0.1.0 (<commit> <date>)" shown by the programs.
execute_process(
  COMMAND git log -1 --format=%h\ %cs
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE VUSK_GIT_DESCRIBE
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
if(NOT VUSK_GIT_DESCRIBE)
  set(VUSK_GIT_DESCRIBE "unknown unknown")
endif()
set(VUSK_VERSION_TEXT "${PROJECT_VERSION} (${VUSK_GIT_DESCRIBE})")
