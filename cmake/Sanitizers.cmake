if(VUSK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Build type "Sanitize" (used with VUSK_SANITIZE by scripts/test): optimised
# just enough that instrumented code compiles and runs quickly, with debug
# information and assertions kept.
set(CMAKE_C_FLAGS_SANITIZE "-O1 -g" CACHE STRING "C flags of the Sanitize build type")
set(CMAKE_CXX_FLAGS_SANITIZE "-O1 -g" CACHE STRING "C++ flags of the Sanitize build type")
set(CMAKE_ASM_FLAGS_SANITIZE "-g" CACHE STRING "Assembler flags of the Sanitize build type")
set(CMAKE_EXE_LINKER_FLAGS_SANITIZE "" CACHE STRING "Linker flags of the Sanitize build type")
set(CMAKE_SHARED_LINKER_FLAGS_SANITIZE "" CACHE STRING "Linker flags of the Sanitize build type")
mark_as_advanced(CMAKE_C_FLAGS_SANITIZE CMAKE_CXX_FLAGS_SANITIZE CMAKE_ASM_FLAGS_SANITIZE
                 CMAKE_EXE_LINKER_FLAGS_SANITIZE CMAKE_SHARED_LINKER_FLAGS_SANITIZE)
