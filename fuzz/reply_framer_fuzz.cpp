// Fuzzes the reply framer: fed in pieces (of 1 to 64 bytes, as the first
// byte says), it must end where cutting the whole input with
// take_packet_from_stream ends the first packet, keep the rest as surplus,
// and classify the reply's data without failing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "vusk/client/reply.hpp"
#include "vusk/packet/read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  vusk::client::ReplyFramer framer;
  bool failed = false;
  for (std::size_t at = 0; at < stream.size() && !framer.complete(); at += piece) {
    if (!framer.feed(stream.substr(at, piece))) {
      failed = true;
      break;
    }
  }
  FUZZ_CHECK(framer.buffered() <= stream.size());
  if (framer.complete()) {
    FUZZ_CHECK(!failed);
    auto taken = vusk::packet::take_packet_from_stream(stream);
    FUZZ_CHECK(taken);
    FUZZ_CHECK(taken->packet.bytes() == framer.packet());
    FUZZ_CHECK(stream.substr(framer.packet().size()).starts_with(framer.surplus()));
    auto reply = vusk::client::reply_data(framer.packet());
    if (reply) (void)vusk::client::classify_reply_data(reply->data);
  }
  (void)vusk::client::classify_reply_data(stream);
  return 0;
}
