# Links with LLVM's lld where the compiler can drive it: it links the large
# sanitizer test binaries in about half the time GNU ld takes. Without lld
# the default linker is used.
option(VUSK_LLD "Link with lld when it is available" ON)
if(VUSK_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld VUSK_HAVE_LLD)
  if(VUSK_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
