// Asio's compiled half. Header-only, Asio compiles its whole non-template
// implementation (the io_context, the reactor, sockets' system calls) in
// every translation unit that includes it; with ASIO_SEPARATE_COMPILATION,
// set for every unit through vusk::asio, it is compiled here once.
#include <asio/impl/src.hpp>
