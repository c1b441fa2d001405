#pragma once
// Packets for the chunk tests: Blobs, their hashes and manifest Plexes that
// link them.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"

namespace vusk::cli::chunk_packets {

inline std::string blob(std::string_view data) { return packet::create_blob(data).value(); }

inline std::string hash_of(const std::string& bytes) {
  return std::string(packet::read_packet_view(bytes).value().pkt_hash());
}

// A manifest Plex over `parts` (chunk packets and the lengths each
// describes, in order), with more headers after the links.
inline std::string manifest(const std::vector<std::pair<std::string, std::uint64_t>>& parts,
                            std::string_view location = "f",
                            std::vector<packet::HeaderPair> more = {}) {
  // Header pairs view their texts, which live here until the Plex is built.
  std::vector<std::string> links;
  std::uint64_t at = 0;
  for (const auto& [bytes, length] : parts) {
    links.push_back(fmt::format("{}..{} {}", at, at + length, hash_of(bytes)));
    at += length;
  }
  const std::string total = std::to_string(at);
  std::vector<packet::HeaderPair> headers;
  for (const auto& link : links) headers.push_back({"Chunk+Link", link});
  headers.push_back({"Content-Total-Length", total});
  for (const auto& h : more) headers.push_back(h);
  return packet::create_plex("g", "a", location, packet::Tai::now().text(), headers, "").value();
}

}  // namespace vusk::cli::chunk_packets
