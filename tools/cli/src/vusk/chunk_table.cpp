/*
 * Collects chunk packets for manifests, keyed by the hash on each packet's mark line, and serves
 * their bytes to a chunk loader. want records the hashes a manifest names, and filing a nested
 * manifest packet adds its own chunks to those wanted. Each held entry keeps a shared owner of the
 * packet bytes beside the view it serves.
 */
#include "vusk/cli/chunk_table.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vusk/packet/read.hpp"

namespace vusk::cli {
namespace {

constexpr std::string_view kMarkLinePrefix = "\xF0\x9F\x96\xA7: ";
constexpr std::size_t kHashTextSize = 48;

// The hash text of a packet's mark line; empty when it has none.
std::string mark_hash(std::string_view bytes) {
  // The mark line must open the packet: the prefix, exactly kHashTextSize characters, then a
  // newline. Anything else yields an empty hash.
  if (bytes.size() < kMarkLinePrefix.size() + kHashTextSize + 1) return {};
  if (!bytes.starts_with(kMarkLinePrefix)) return {};
  if (bytes[kMarkLinePrefix.size() + kHashTextSize] != '\n') return {};
  return std::string(bytes.substr(kMarkLinePrefix.size(), kHashTextSize));
}

}  // namespace

bool is_chunk_manifest(const packet::Packet& packet) {
  bool link = false;
  // Data-Length defaults to "0", so a packet with a chunk link and no Data-Length counts as a
  // manifest; the value is compared as text.
  std::string_view length = "0";
  packet::Headers headers(packet.header_bytes());
  while (auto pair = headers.next()) {
    if (pair->name == segment::kChunkLinkHeader) link = true;
    if (pair->name == "Data-Length") length = pair->value;
  }
  return link && length == "0";
}

ChunkTable::ChunkTable(const segment::ChunkManifest& manifest) { want(manifest); }

void ChunkTable::want(const segment::ChunkManifest& manifest) {
  for (const auto& chunk : manifest.chunks) {
    named_.push_back(chunk.hash);
    // named_ keeps every mention in order, duplicates included; named_once_ only answers whether a
    // hash was named at all.
    named_once_.insert(chunk.hash);
  }
}

std::vector<std::string> ChunkTable::wanted() const {
  std::vector<std::string> out;
  for (const auto& hash : named_) {
    if (!held_.contains(hash)) out.push_back(hash);
  }
  return out;
}

std::vector<std::string> ChunkTable::missing() const {
  std::vector<std::string> out;
  // Unlike wanted, this drops repeats and keeps the order of first mention.
  std::set<std::string, std::less<>> seen;
  for (const auto& hash : named_) {
    if (!held_.contains(hash) && seen.insert(hash).second) out.push_back(hash);
  }
  return out;
}

CliResult<void> ChunkTable::take(std::string packet_bytes, std::string_view context) {
  // The bytes move into a shared owner first, so the views filed from them stay valid while the
  // entry is held.
  auto owner = std::make_shared<const std::string>(std::move(packet_bytes));
  auto packet = packet::read_packet_view(*owner);
  if (!packet) {
    return cli_fail(CliError::from(packet.error()).add_context(std::string(context)));
  }
  const std::string_view bytes(*owner);
  return file(client::HeldBytes{std::move(owner), bytes}, *packet, context);
}

CliResult<void> ChunkTable::take_validated(client::HeldBytes packet_bytes, std::string_view context) {
  const packet::Packet packet = packet::Packet::from_trusted_view(packet_bytes.bytes);
  return file(std::move(packet_bytes), packet, context);
}

CliResult<void> ChunkTable::file(client::HeldBytes bytes, const packet::Packet& packet,
                                 std::string_view context) {
  const std::string hash = mark_hash(packet.bytes());
  if (hash.empty()) return {};
  const bool nested = packet.packet_type() != packet::PacketType::Blob;
  if (nested) {
    // Its own chunks are wanted next; the loader reads the whole packet.
    auto manifest = segment::parse_chunk_manifest(packet);
    if (!manifest) {
      return cli_fail(CliError::from(manifest.error()).add_context(std::string(context)));
    }
    // The manifest is parsed, and a bad one reported, before the held and named checks, so a
    // malformed nested packet fails even when it would be ignored.
    if (held_.contains(hash) || !named_once_.contains(hash)) return {};
    want(*manifest);
  } else if (held_.contains(hash) || !named_once_.contains(hash)) {
    return {};
  }
  // The packet's view lies in the kept bytes: what it serves does too.
  const std::string_view served = nested ? packet.bytes() : packet.data();
  held_.emplace(hash, Held{std::move(bytes.owner), served});
  return {};
}

segment::ChunkFetch ChunkTable::fetcher() const {
  return [this](std::string_view hash) -> Result<std::string> {
    auto it = held_.find(hash);
    if (it == held_.end()) return Unexpected(Error(fmt::format("blob not found: {}", hash)));
    // Each fetch copies the served bytes into a new string.
    return std::string(it->second.served);
  };
}

segment::SharedChunkFetch ChunkTable::shared_fetcher() const {
  return [this](std::string_view hash) -> Result<segment::ChunkBytes> {
    auto it = held_.find(hash);
    if (it == held_.end()) return Unexpected(Error(fmt::format("blob not found: {}", hash)));
    // The view points into the held bytes, so it is valid only while this table keeps the entry.
    return segment::ChunkBytes{nullptr, it->second.served};
  };
}

std::vector<std::string> listing_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // A last line without a newline is still kept, and a trailing newline adds no empty line. For
    // example, "a\r\nb" gives "a" and "b".
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    // A carriage return is stripped only from a line that ended in a newline.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

std::string listing_json(const std::vector<std::string>& lines) {
  return nlohmann::json(lines).dump() + "\n";
}

}  // namespace vusk::cli
