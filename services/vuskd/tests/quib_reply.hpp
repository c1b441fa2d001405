#pragma once
// Whole replies read off one QUIB stream of a blocking client.

#include <cstdint>
#include <string>

#include "vusk/common/fail.hpp"
#include "vusk/common/result.hpp"
#include "vusk/quib/blocking_client.hpp"
#include "vusk/vuskd/request/framing.hpp"

namespace vusk::vuskd::testing {

// The next reply on `stream`; what was read past its end stays in `pending`
// for the next call.
inline Result<std::string> read_quib_reply(quib::BlockingClient& client, std::int64_t stream,
                                           std::string& pending) {
  request::RequestFramer framer;
  std::uint8_t buffer[16384];
  while (true) {
    pending.erase(0, framer.feed(pending));
    if (framer.done()) return framer.take();
    if (framer.failed()) return fail("reply does not frame");
    VUSK_ASSIGN_OR_RETURN(std::size_t n, client.read(stream, buffer));
    if (n == 0) return fail("stream ended");
    pending.append(reinterpret_cast<const char*>(buffer), n);
  }
}

}  // namespace vusk::vuskd::testing
