# With VUSK_FUZZ every project target gets libFuzzer's coverage
# instrumentation and the sanitizers; the fuzz targets add the fuzzer itself.
set(VUSK_FUZZ_SANITIZERS address,undefined)
if(VUSK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VUSK_FUZZ needs clang (libFuzzer): configure with CC=clang CXX=clang++")
  endif()
  # clang 14 cannot assemble UBSan's function-type check on split
  # coroutines, so that one check is left out.
  add_compile_options(-fsanitize=fuzzer-no-link,${VUSK_FUZZ_SANITIZERS}
                      -fno-sanitize=function
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VUSK_FUZZ_SANITIZERS})
endif()
