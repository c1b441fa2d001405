// Fuzzes packet reading: the owning and borrowing readers and the stream
// cutter must agree on every input; whatever they accept must answer every
// accessor consistently, and must be exactly what the builders make from
// the same parts (where the builders accept those parts).
//
// Mutations almost never keep a hash right, so each input is also tried
// with its mark-line hashes recomputed, innermost first: that lets the
// fuzzer reach the header checks behind the hash checks.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/packet/build.hpp"
#include "vusk/packet/hash.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/packet_type.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/validate.hpp"
#include "vusk/vsb3/typed_text.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace vusk::packet;

constexpr std::size_t kMarkLineSize = 55;

std::size_t count_lines(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += c == '\n';
  return n;
}

std::vector<HeaderPair> walk_all(Headers walk) {
  std::vector<HeaderPair> out;
  while (auto pair = walk.next()) out.push_back(*pair);
  return out;
}

// The builders refuse more header names than the reader; only that.
void check_rebuilt(const vusk::Result<std::string>& rebuilt, std::string_view expected) {
  if (rebuilt) {
    FUZZ_CHECK(*rebuilt == expected);
  } else {
    FUZZ_CHECK(rebuilt.error().message() == "Invalid header name");
  }
}

void check_plex_rebuilds(const Packet& plex) {
  const Unpacked u = plex.unpack();
  const std::vector<HeaderPair> extras = u.custom_headers();
  check_rebuilt(create_plex(*u.group, *u.app, *u.location, *u.tai, extras, u.data), plex.bytes());
}

void exercise(const Packet& packet) {
  const std::string_view bytes = packet.bytes();
  const PacketType type = packet.packet_type();
  FUZZ_CHECK(markline_packet_type(bytes).value() == type);

  // Header part, blank line and data make up the packet.
  const std::string_view headers = packet.header_bytes();
  const std::string_view data = packet.data();
  FUZZ_CHECK(headers.size() + 1 + data.size() == bytes.size());
  FUZZ_CHECK(!headers.empty() && headers.back() == '\n' && bytes[headers.size()] == '\n');
  FUZZ_CHECK(headers.find("\n\n") == std::string_view::npos);

  const std::string_view hash = packet.pkt_hash();
  FUZZ_CHECK(packet.header(kMark) == hash);
  const std::string hashes = packet.hashes();
  FUZZ_CHECK(hashes.substr(0, hash.size()) == hash && hashes[hash.size()] == '\n');

  const Unpacked u = packet.unpack();
  FUZZ_CHECK(u.data == data);
  const std::vector<HeaderPair> rest = walk_all(u.rest);
  (void)packet.header("Group");
  (void)packet.header("");

  if (type == PacketType::Null) {
    // Null headers may themselves be named by the mark; each such line is listed too.
    FUZZ_CHECK(hash == "0.H3" && hashes.substr(0, 5) == "0.H3\n");
    FUZZ_CHECK(!rest.empty() && rest.back().name == "Data-Length");
    FUZZ_CHECK(!u.group && !u.seal_by);
    std::vector<HeaderPair> given(rest.begin(), rest.end() - 1);
    const bool plain_length = rest.back().value == std::to_string(data.size());
    auto rebuilt = create_null_with_headers(given, data);
    if (rebuilt && plain_length) FUZZ_CHECK(*rebuilt == bytes);
    return;
  }

  // A typed hash over everything after the mark line.
  const std::string_view body[] = {bytes.substr(kMarkLineSize)};
  FUZZ_CHECK(calculate_hash(packet_type_letter(type), body) == hash);
  FUZZ_CHECK(extract_hash_value(bytes).has_value());
  FUZZ_CHECK(packet.header("Data-Length") == std::to_string(data.size()));

  switch (type) {
    case PacketType::Blob:
      FUZZ_CHECK(count_lines(hashes) == 1);
      FUZZ_CHECK(rest.empty() && !u.group);
      FUZZ_CHECK(create_blob(data).value() == bytes);
      break;
    case PacketType::Plex:
      FUZZ_CHECK(count_lines(hashes) == 2);
      FUZZ_CHECK(u.group && u.app && u.location && u.tai && !u.seal_by);
      FUZZ_CHECK(packet.header("Group") == u.group);
      check_plex_rebuilds(packet);
      break;
    case PacketType::Seal: {
      FUZZ_CHECK(count_lines(hashes) == 3);
      FUZZ_CHECK(u.seal_by && u.seal_sig && u.group && u.tai);
      FUZZ_CHECK(u.seal_sig->size() == 86 && u.seal_by->size() == 48);
      // The nested Plex is a packet of its own.
      const std::size_t plex_at = bytes.find(std::string("\n") + std::string(kMark) + ":") + 1;
      auto plex = read_packet_view(bytes.substr(plex_at));
      FUZZ_CHECK(plex.has_value());
      FUZZ_CHECK(hashes.substr(hash.size() + 1, 48) == plex->pkt_hash());
      check_plex_rebuilds(*plex);
      break;
    }
    case PacketType::Null:
      break;
  }
}

// Recomputes the hash of the mark line at `at` over what follows it, if
// there is room for one and its type letter is a hash type.
void rehash_at(std::string& bytes, std::size_t at) {
  if (bytes.size() < at + kMarkLineSize) return;
  const char type = bytes[at + 6];
  if (type != 'B' && type != 'P' && type != 'S') return;
  const std::string_view body[] = {std::string_view(bytes).substr(at + kMarkLineSize)};
  const std::string text = calculate_hash(type, body);
  bytes.replace(at + 6, text.size(), text);
}

void repair_hashes(std::string& bytes) {
  const std::string nested = "\n" + std::string(kMark) + ":";
  const std::string blob_start = "\n" + std::string(kMark) + ": B.";
  const PacketType type = markline_packet_type(bytes).value_or(PacketType::Null);
  std::size_t plex_at = std::string::npos;
  if (type == PacketType::Seal) {
    const std::size_t k = bytes.find(nested);
    if (k != std::string::npos) plex_at = k + 1;
  } else if (type == PacketType::Plex) {
    plex_at = 0;
  }
  if (plex_at != std::string::npos) {
    const std::size_t k = bytes.find(blob_start, plex_at);
    if (k != std::string::npos) rehash_at(bytes, k + 1);
    if (plex_at != 0) rehash_at(bytes, plex_at);
  }
  rehash_at(bytes, 0);
}

void check_input(std::string_view input) {
  auto borrowed = read_packet_view(input);
  std::string copy(input);
  auto owned = read_packet(std::move(copy));
  FUZZ_CHECK(borrowed.has_value() == owned.has_value());
  if (!borrowed) {
    FUZZ_CHECK(borrowed.error().message() == owned.error().message());
    FUZZ_CHECK(copy == input);  // a refused buffer is given back untouched
  } else {
    FUZZ_CHECK(owned->is_owned() && !borrowed->is_owned());
    FUZZ_CHECK(owned->bytes() == input && borrowed->bytes().data() == input.data());
    exercise(*borrowed);
    exercise(*owned);
  }

  auto taken = take_packet_from_stream(input);
  if (borrowed) {
    FUZZ_CHECK(taken.has_value());
    FUZZ_CHECK(taken->packet.bytes() == input && taken->rest.empty());
  }
  if (taken) {
    const std::string_view front = taken->packet.bytes();
    FUZZ_CHECK(front.data() == input.data());
    FUZZ_CHECK(front.size() + taken->rest.size() == input.size());
    FUZZ_CHECK(read_packet_view(front).has_value());
    FUZZ_CHECK(borrowed.has_value() == taken->rest.empty());
  }

  // The loose helpers take any bytes.
  (void)markline_packet_type(input);
  (void)extract_hash_value(input);
  (void)validate_plex_headers(input);
  if (auto split = try_headers_data(input)) {
    FUZZ_CHECK(split->headers.size() + 1 + split->data.size() == input.size());
  }
  walk_all(Headers(input));
  (void)find_subslice(input, "\n\n");
  const Packet loose = Packet::from_trusted_view(input);
  (void)loose.pkt_hash();
  (void)loose.hashes();
  (void)loose.header("Data-Length");
  walk_all(loose.unpack().rest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_input(input);
  std::string repaired(input);
  repair_hashes(repaired);
  if (repaired != input) check_input(repaired);
  return 0;
}
