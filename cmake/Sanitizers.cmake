if(VUSK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Build type "Sanitize" (used with VUSK_SANITIZE by scripts/test): no
# optimisation and no debug information, the cheapest to compile; the
# sanitizers still name the functions in their reports. CMake creates the
# type's flag variables empty, so these are set here rather than cached.
set(CMAKE_C_FLAGS_SANITIZE "")
set(CMAKE_CXX_FLAGS_SANITIZE "")
set(CMAKE_ASM_FLAGS_SANITIZE "")
