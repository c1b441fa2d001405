# Our own targets call vusk_warnings(); third-party code (BLAKE3) does not.
function(vusk_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(VUSK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
