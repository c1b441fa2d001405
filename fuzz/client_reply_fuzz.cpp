// Fuzzes what a client reads from a daemon: the head of a reply packet
// (where it ends, or why it never can), the greeting parser, the error
// lines of a reply, WebSocket frames and the upgrade reply head. Nothing
// may crash, and a packet end lies inside the bytes given.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "vusk/client/greeting.hpp"
#include "vusk/client/reply_reader.hpp"
#include "vusk/client/ws_frame.hpp"
#include "vusk/packet/read.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vusk::client;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (auto end = internal::packet_end(input); end && *end) {
    FUZZ_CHECK(**end <= input.size());
    FUZZ_CHECK(vusk::packet::read_packet_view(input.substr(0, **end)).has_value());
  }
  if (auto packet = vusk::packet::read_packet_view(input)) {
    (void)Greeting::from_packet(input);
    (void)internal::check_packet_error(*packet);
    (void)internal::reply_data(*packet);
  }
  (void)internal::check_null_error(input);

  if (auto frame = vusk::ws::decode_frame(input); frame && *frame) {
    FUZZ_CHECK((*frame)->size <= input.size());
    FUZZ_CHECK((*frame)->payload.size() <= (*frame)->size);
  }
  (void)ws::check_upgrade_response(input, "dGhlIHNhbXBsZSBub25jZQ==");
  return 0;
}
