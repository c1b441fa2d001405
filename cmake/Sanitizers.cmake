if(VUSK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Position-dependent executables: a sanitized test binary as a PIE has
  # about two million relative relocations, applied at every start and
  # dirtying its data pages, and the tests start their binaries some two
  # thousand times.
  add_link_options(-no-pie)
endif()

# Build type "Sanitize" (used with VUSK_SANITIZE by scripts/test): no
# optimisation and no debug information, the cheapest to compile; the
# sanitizers still name the functions in their reports. CMake creates the
# type's flag variables empty, so these are set here rather than cached.
set(CMAKE_C_FLAGS_SANITIZE "")
set(CMAKE_CXX_FLAGS_SANITIZE "")
set(CMAKE_ASM_FLAGS_SANITIZE "")
