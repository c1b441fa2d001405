# Programs are static executables: every dependency is taken from the
# static archive Debian ships. The sanitizers need a dynamic runtime, so
# sanitized builds stay dynamic.
option(VUSK_STATIC "Link the programs statically" ON)
if(VUSK_SANITIZE)
  set(VUSK_STATIC OFF)
endif()
if(VUSK_STATIC)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)

# fmt and spdlog: Debian ships no static archives of them. A static build
# compiles fmt's implementation once, in one unit of its own, and uses
# spdlog header-only over it; otherwise their shared libraries.
add_library(vusk_fmt INTERFACE)
add_library(vusk_spdlog INTERFACE)
if(VUSK_STATIC)
  add_library(vusk_fmt_compiled STATIC ${CMAKE_SOURCE_DIR}/libs/common/src/fmt_compiled.cpp)
  target_link_libraries(vusk_fmt INTERFACE vusk_fmt_compiled)
  target_compile_definitions(vusk_spdlog INTERFACE SPDLOG_FMT_EXTERNAL)
  target_link_libraries(vusk_spdlog INTERFACE vusk_fmt Threads::Threads)
else()
  target_link_libraries(vusk_fmt INTERFACE fmt::fmt)
  target_link_libraries(vusk_spdlog INTERFACE spdlog::spdlog)
endif()

# vusk_program(<target>): a program of the system, static when VUSK_STATIC.
function(vusk_program target)
  if(VUSK_STATIC)
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
if(VUSK_TESTS OR VUSK_BENCH)
  find_package(GTest REQUIRED)
endif()
if(VUSK_BENCH)
  find_package(benchmark REQUIRED)
endif()

# BLAKE3: the official C implementation that Debian ships as sources with the
# Rust crate. It is compiled here from the installed path, never copied.
file(GLOB VUSK_BLAKE3_CANDIDATES LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT VUSK_BLAKE3_CANDIDATES COMPARE NATURAL ORDER DESCENDING)
list(GET VUSK_BLAKE3_CANDIDATES 0 VUSK_BLAKE3_DIR)
if(NOT EXISTS "${VUSK_BLAKE3_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found; run scripts/setup (package librust-blake3-dev)")
endif()
add_library(blake3 STATIC
  ${VUSK_BLAKE3_DIR}/blake3.c
  ${VUSK_BLAKE3_DIR}/blake3_dispatch.c
  ${VUSK_BLAKE3_DIR}/blake3_portable.c
  ${VUSK_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
  ${VUSK_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
  ${VUSK_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
  ${VUSK_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${VUSK_BLAKE3_DIR})
set_target_properties(blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 99)
# The hot loops stay optimised even in sanitizer builds; they are upstream code.
target_compile_options(blake3 PRIVATE -O3 -fno-sanitize=all)

# Standalone Asio, compiled once: every target that includes Asio links
# vusk::asio, which sets the same configuration for all of them.
add_library(vusk_asio STATIC ${CMAKE_SOURCE_DIR}/libs/common/src/asio_compiled.cpp)
add_library(vusk::asio ALIAS vusk_asio)
target_compile_definitions(vusk_asio PUBLIC ASIO_STANDALONE ASIO_NO_DEPRECATED
  ASIO_SEPARATE_COMPILATION $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1>)
target_link_libraries(vusk_asio PUBLIC Threads::Threads)
