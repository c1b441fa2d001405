#pragma once
// Telling when a server hello is whole. The server hello may span several
// Initial packets, and its transport-parameter block carries no length, so
// the server ends the block with one reserved (greased) parameter that
// every decoder ignores; the client hands the hello to the session only
// once the block ends with it. A block cut at a parameter boundary thus
// never passes as whole.

#include <cstddef>
#include <cstdint>
#include <string>

#include "vusk/common/bytes.hpp"

namespace vusk::quib {

// A reserved id (31 * N + 27) with an empty value.
inline constexpr std::uint64_t kHelloEndParam = 31 * 1729 + 27;
// Beyond this much buffered data the session decides on what it has.
inline constexpr std::size_t kMaxServerHello = 35 + 65535 + 16384;

// Appends the end-of-hello parameter to an encoded parameter block.
void append_hello_end(std::string& params);

// Whether `data` should go to the session now: the hello is whole, or it
// can only fail (bad public key, L below 16, over kMaxServerHello).
bool server_hello_ready(ByteSpan data);

}  // namespace vusk::quib
