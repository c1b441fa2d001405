// Fuzzes the readers of trust records as fetched from a repository: one
// packet, read as a name node, as both forms of attestation state record
// and for its condition headers. Nothing may crash; every condition read
// must render to a header line that reads back the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vusk/client/attest.hpp"
#include "vusk/client/conditions.hpp"
#include "vusk/client/name_node.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/packet/read.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vusk;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)client::parse_name_node(input);
  (void)client::parse_attest_state_key(input);
  (void)client::parse_attest_state_name(input);
  auto packet = packet::read_packet_view(input);
  if (!packet) return 0;
  auto conditions = client::collect_conditions(*packet);
  if (!conditions) {
    FUZZ_CHECK(!conditions.error().message().empty());
    return 0;
  }
  const std::string rendered = client::render_conditions(*conditions);
  packet::Headers lines(rendered);
  for (const auto& condition : *conditions) {
    auto line = lines.next();
    FUZZ_CHECK(line.has_value());
    auto again = client::parse_condition_header(line->name, line->value);
    FUZZ_CHECK(again && *again && **again == condition);
  }
  return 0;
}
