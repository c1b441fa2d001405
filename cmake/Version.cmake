# The version text "0.1.0 (<revision> <build date>)" that every program
# prints, from the header <vusk/version_text.hpp> of the target vusk::version.
# The header is written at build time, not at configure time, so an
# incremental build after a new commit shows the new revision; it is
# rewritten only when its text changes, so nothing recompiles otherwise.
set(VUSK_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/generated/include)
set(VUSK_VERSION_HEADER ${VUSK_GENERATED_INCLUDE_DIR}/vusk/version_text.hpp)
add_custom_target(vusk_version_header
  COMMAND ${CMAKE_COMMAND} -DVUSK_VERSION=${PROJECT_VERSION} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOUTPUT=${VUSK_VERSION_HEADER} -P ${CMAKE_CURRENT_LIST_DIR}/WriteVersion.cmake
  BYPRODUCTS ${VUSK_VERSION_HEADER}
  VERBATIM)
add_library(vusk_version INTERFACE)
add_library(vusk::version ALIAS vusk_version)
target_include_directories(vusk_version INTERFACE ${VUSK_GENERATED_INCLUDE_DIR})
add_dependencies(vusk_version vusk_version_header)
