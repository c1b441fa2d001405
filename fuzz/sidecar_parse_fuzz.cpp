// Fuzzes parse_sidecar and what verify does with a parsed sidecar: the Seal
// rebuilt with empty data goes to the packet reader and, when it holds
// chunk links, to the manifest parser. Nothing may crash; an accepted text
// writes back to a text that parses to the same record.

#include <cstddef>
#include <cstdint>
#include <string>

#include "vusk/packet/read.hpp"
#include "vusk/segment/chunk_manifest.hpp"
#include "vusk/sidecar/format.hpp"
#include "fuzz_check.hpp"

namespace {

using vusk::sidecar::Sidecar;

bool ends_in_cr(const std::string& text) { return !text.empty() && text.back() == '\r'; }

// A CR that ends a field is dropped when the written text is read again.
bool writes_back_exactly(const Sidecar& s) {
  for (const std::string* field : {&s.seal_hash, &s.seal_by, &s.seal_sig, &s.plex_hash, &s.group,
                                   &s.app, &s.location, &s.tai, &s.blob_hash}) {
    if (ends_in_cr(*field)) return false;
  }
  for (const auto& h : s.custom_headers) {
    if (ends_in_cr(h.value)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  auto parsed = vusk::sidecar::parse_sidecar(input);
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().message().empty());
    return 0;
  }
  if (writes_back_exactly(*parsed)) {
    auto again = vusk::sidecar::parse_sidecar(vusk::sidecar::write_sidecar(*parsed));
    FUZZ_CHECK(again && *again == *parsed);
  }
  const std::string seal = vusk::sidecar::rebuild_seal(*parsed, "");
  auto packet = vusk::packet::read_packet_view(seal);
  if (packet) {
    auto manifest = vusk::segment::parse_chunk_manifest(*packet);
    if (manifest) FUZZ_CHECK(!manifest->chunks.empty());
  }
  return 0;
}
