// Fuzzes the trailer form: conversion to the normal form and back, the
// escaping, and the stream reader.
//
// - trailer_to_packet either fails or gives a packet whose trailer form
//   (packet_to_trailer) converts back to the same packet; a Blob or Plex it
//   gives always passes validation.
// - A hash mismatch is only ever about the declared hash: with the
//   computed hash written in its place the conversion succeeds. That input
//   is also used below, so the fuzzer reaches the success paths although
//   mutations almost never keep a hash right.
// - A TrailerReader fed the input in pieces (cut where the input's own
//   bytes say) gives the packets and the failure it gives fed in one piece.
// - Escaping round-trips, also when done in pieces; a Blob TrailerWriter
//   given the input as data, in pieces, writes exactly the trailer form of
//   the Blob of that data, which converts back to that Blob.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/packet/build.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/trailer_convert.hpp"
#include "vusk/packet/trailer_escape.hpp"
#include "vusk/packet/trailer_reader.hpp"
#include "vusk/packet/trailer_writer.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace vusk::packet;

// Far above any input the fuzzer makes, so the limit never decides.
constexpr std::size_t kLimit = 1 << 24;

std::string to_trailer(const Packet& packet) {
  std::string out;
  auto hash = packet_to_trailer(packet, [&](std::string_view bytes) -> vusk::Result<void> {
    out += bytes;
    return {};
  });
  FUZZ_CHECK(hash.has_value());
  FUZZ_CHECK(*hash == packet.pkt_hash());
  return out;
}

// The input with its declared hash replaced by the computed one, when the
// conversion failed only on the comparison.
std::optional<std::string> with_computed_hash(std::string_view input, const vusk::Error& error) {
  static constexpr std::string_view kPrefix = "Hash mismatch: computed ";
  static constexpr std::string_view kMiddle = " but trailer declared ";
  const std::string& message = error.message();
  if (message.rfind(kPrefix, 0) != 0) return {};
  const std::size_t middle = message.find(kMiddle, kPrefix.size());
  FUZZ_CHECK(middle != std::string::npos);
  const std::string computed = message.substr(kPrefix.size(), middle - kPrefix.size());
  const std::string declared = message.substr(middle + kMiddle.size());
  std::size_t end = input.size();
  while (end > 0 && input[end - 1] == '\n') --end;
  FUZZ_CHECK(end >= declared.size());
  FUZZ_CHECK(input.substr(end - declared.size(), declared.size()) == declared);
  std::string fixed(input);
  fixed.replace(end - declared.size(), declared.size(), computed);
  return fixed;
}

void check_conversion(std::string_view input) {
  auto packet = trailer_to_packet(input);
  if (!packet) return;
  auto valid = read_packet_view(packet->bytes());
  if (packet->packet_type() != PacketType::Seal) FUZZ_CHECK(valid.has_value());
  // Only a valid packet may be handed to packet_to_trailer.
  if (!valid) return;
  const std::string trailer = to_trailer(*valid);
  FUZZ_CHECK(find_segment_end(trailer) == trailer.size());
  auto again = trailer_to_packet(trailer);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->bytes() == packet->bytes());
}

struct ReaderResult {
  std::vector<std::string> packets;
  std::string error;  // empty: no failure
  std::size_t buffered = 0;
};

ReaderResult read_in_pieces(std::string_view input, const std::vector<std::size_t>& cuts) {
  ReaderResult result;
  TrailerReader reader(kLimit);
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : input.size();
    auto packets = reader.push(input.substr(from, to - from));
    if (!packets) {
      result.error = packets.error().message();
      return result;
    }
    for (const Packet& packet : *packets) result.packets.emplace_back(packet.bytes());
    from = to;
  }
  result.buffered = reader.buffered();
  return result;
}

// Cut points from the input's own bytes.
std::vector<std::size_t> cuts_for(std::string_view input) {
  std::vector<std::size_t> cuts;
  std::uint32_t state = 2166136261u;
  for (const char c : input) state = (state ^ static_cast<unsigned char>(c)) * 16777619u;
  for (std::size_t at = 0; at < input.size();) {
    state = state * 1103515245u + 12345u;
    at += 1 + (state >> 16) % 64;
    if (at < input.size()) cuts.push_back(at);
  }
  return cuts;
}

void check_reader(std::string_view input) {
  const std::vector<std::size_t> cuts = cuts_for(input);
  const ReaderResult whole = read_in_pieces(input, {});
  const ReaderResult pieces = read_in_pieces(input, cuts);
  FUZZ_CHECK(whole.error == pieces.error);
  if (whole.error.empty()) {
    FUZZ_CHECK(whole.packets == pieces.packets);
    FUZZ_CHECK(whole.buffered == pieces.buffered);
  } else {
    // Fed whole, the packets before the failure are dropped with it.
    FUZZ_CHECK(whole.packets.empty());
  }
}

void check_escaping(std::string_view input) {
  const std::string escaped = escape_stream_mark(input);
  FUZZ_CHECK(unescape_stream_mark(escaped) == input);
  StreamEscaper escaper;
  std::string pieces;
  for (std::size_t at = 0; at < input.size(); at += 3) escaper.write(input.substr(at, 3), pieces);
  escaper.finish(pieces);
  FUZZ_CHECK(pieces == escaped);
}

void check_writer(std::string_view input, const std::vector<std::size_t>& cuts) {
  TrailerWriter writer = TrailerWriter::blob_with_max_size(input.size());
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : input.size();
    FUZZ_CHECK(writer.write_data_to(input.substr(from, to - from), out).has_value());
    FUZZ_CHECK(writer.retained_bytes() <= 7);
    from = to;
  }
  auto end = writer.finish_packet(true);
  FUZZ_CHECK(end.has_value());
  out += end->bytes;
  const std::string blob = create_blob(input).value();
  FUZZ_CHECK(end->normal_form == blob);
  const std::string hash = compute_blob_hash(input);
  FUZZ_CHECK(end->hash == hash);
  const std::string sm = "\xE2\x8B\xAF\xF0\x9F\x96\xA7";
  FUZZ_CHECK(out == sm + ": B\n" + escape_stream_mark(input) + "\n" + sm + ": " + hash + "\n");
  FUZZ_CHECK(find_segment_end(out) == out.size());
  auto back = trailer_to_packet(out);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->bytes() == blob);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_escaping(input);
  check_writer(input, cuts_for(input));
  check_conversion(input);
  std::string_view stream = input;
  std::string fixed;
  if (auto converted = trailer_to_packet(input); !converted) {
    if (auto repaired = with_computed_hash(input, converted.error())) {
      fixed = std::move(*repaired);
      FUZZ_CHECK(trailer_to_packet(fixed).has_value());
      check_conversion(fixed);
      stream = fixed;
    }
  }
  check_reader(stream);
  return 0;
}
