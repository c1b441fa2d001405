// Fuzzes the exchange receive buffer against the plain way of cutting
// packets. The input after its first byte is fed in pieces (of 1 to 64
// bytes, as that byte says), polling after each piece until nothing comes;
// the packets handed out must be exactly those that cutting the whole
// input with take_packet_from_stream gives one by one, and a failure must
// come where that cutting stops too.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/packet/read.hpp"
#include "vusk/segment/exchange_recv.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  vusk::segment::ExchangeRecv recv;
  std::vector<std::string> got;
  bool failed = false;
  for (std::size_t at = 0; at < stream.size() && !failed; at += piece) {
    FUZZ_CHECK(recv.handle_input(stream.substr(at, piece)));
    for (;;) {
      auto next = recv.poll_received();
      if (!next) {
        failed = true;
        // The buffer stays as it was, and says the same again.
        auto again = recv.poll_received();
        FUZZ_CHECK(!again && again.error().message() == next.error().message());
        break;
      }
      if (!*next) break;
      got.push_back(std::move(**next));
    }
  }

  std::vector<std::string> expected;
  std::string_view rest = stream;
  for (;;) {
    auto taken = vusk::packet::take_packet_from_stream(rest);
    if (!taken) break;
    expected.emplace_back(taken->packet.bytes());
    rest = taken->rest;
  }
  FUZZ_CHECK(got == expected);
  if (!failed) FUZZ_CHECK(recv.buffered() == rest.size());
  FUZZ_CHECK(recv.received() == got.size());
  return 0;
}
