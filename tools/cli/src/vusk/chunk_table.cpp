#include "vusk/cli/chunk_table.hpp"

#include <memory>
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
  if (bytes.size() < kMarkLinePrefix.size() + kHashTextSize + 1) return {};
  if (!bytes.starts_with(kMarkLinePrefix)) return {};
  if (bytes[kMarkLinePrefix.size() + kHashTextSize] != '\n') return {};
  return std::string(bytes.substr(kMarkLinePrefix.size(), kHashTextSize));
}

}  // namespace

bool is_chunk_manifest(const packet::Packet& packet) {
  bool link = false;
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
  for (const auto& chunk : manifest.chunks) named_.push_back(chunk.hash);
}

void ChunkTable::want_nested(const segment::ChunkManifest& manifest) {
  for (const auto& chunk : manifest.chunks) {
    nested_named_.insert(chunk.hash);
    // Written out earlier and not kept: it is needed once more.
    if (auto it = held_.find(chunk.hash); it != held_.end() && it->second.written) held_.erase(it);
  }
  want(manifest);
}

bool ChunkTable::holds(std::string_view hash) const {
  auto it = held_.find(hash);
  return it != held_.end() && !it->second.written;
}

CliResult<void> ChunkTable::take_written(std::string_view packet_bytes, std::string_view context) {
  const std::string hash = mark_hash(packet_bytes);
  if (hash.empty() || held_.contains(hash)) return {};
  if (nested_named_.contains(hash)) return take_validated(packet_bytes, context);
  held_.emplace(hash, Held{{}, nullptr, true});
  return {};
}

std::size_t ChunkTable::missing_under(const segment::ChunkRef& chunk) const {
  return missing_under(chunk.hash, 0);
}

std::size_t ChunkTable::missing_under(std::string_view hash, std::size_t depth) const {
  auto it = held_.find(hash);
  if (it == held_.end() || it->second.written) return 1;
  // Too deep, or not a manifest after all: the loader says what is wrong.
  if (it->second.manifest == nullptr || depth >= segment::kMaxManifestDepth) return 0;
  auto packet = packet::read_packet_view(*it->second.manifest);
  if (!packet) return 0;
  auto manifest = segment::parse_chunk_manifest(*packet);
  if (!manifest) return 0;
  std::size_t missing = 0;
  for (const auto& chunk : manifest->chunks) missing += missing_under(chunk.hash, depth + 1);
  return missing;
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
  std::set<std::string, std::less<>> seen;
  for (const auto& hash : named_) {
    if (!held_.contains(hash) && seen.insert(hash).second) out.push_back(hash);
  }
  return out;
}

CliResult<void> ChunkTable::take(std::string packet_bytes, std::string_view context) {
  auto packet = packet::read_packet_view(packet_bytes);
  if (!packet) {
    return cli_fail(CliError::from(packet.error()).add_context(std::string(context)));
  }
  return file(*packet, context);
}

CliResult<void> ChunkTable::take_validated(std::string_view packet_bytes, std::string_view context) {
  return file(packet::Packet::from_trusted_view(packet_bytes), context);
}

CliResult<void> ChunkTable::file(const packet::Packet& packet, std::string_view context) {
  const std::string hash = mark_hash(packet.bytes());
  if (hash.empty()) return {};
  const bool nested = packet.packet_type() != packet::PacketType::Blob;
  if (nested) {
    // Its own chunks are wanted next; the loader reads the whole packet.
    auto manifest = segment::parse_chunk_manifest(packet);
    if (!manifest) {
      return cli_fail(CliError::from(manifest.error()).add_context(std::string(context)));
    }
    if (holds(hash)) return {};
    held_.erase(hash);
    want_nested(*manifest);
    manifests_.emplace_back(packet.bytes());
    held_.emplace(hash, Held{{}, &manifests_.back()});
  } else if (!holds(hash)) {
    held_.erase(hash);
    VUSK_ASSIGN_OR_RETURN(const ChunkSpool::Piece piece, lift(spool_.keep(packet.data()), CliErrorKind::Io));
    held_.emplace(hash, Held{piece, nullptr});
  }
  return {};
}

Result<std::string_view> ChunkTable::bytes_of(const Held& held, std::string& buffer) const {
  if (held.manifest != nullptr) return std::string_view(*held.manifest);
  return spool_.read(held.blob, buffer);
}

segment::ChunkFetch ChunkTable::fetcher() const {
  return [this](std::string_view hash) -> Result<std::string> {
    auto it = held_.find(hash);
    if (it == held_.end() || it->second.written) {
      return Unexpected(Error(fmt::format("blob not found: {}", hash)));
    }
    std::string buffer;
    VUSK_ASSIGN_OR_RETURN(const std::string_view bytes, bytes_of(it->second, buffer));
    return std::string(bytes);
  };
}

segment::SharedChunkFetch ChunkTable::shared_fetcher() const {
  auto buffer = std::make_shared<std::string>();
  return [this, buffer](std::string_view hash) -> Result<segment::ChunkBytes> {
    auto it = held_.find(hash);
    if (it == held_.end() || it->second.written) {
      return Unexpected(Error(fmt::format("blob not found: {}", hash)));
    }
    VUSK_ASSIGN_OR_RETURN(const std::string_view bytes, bytes_of(it->second, *buffer));
    return segment::ChunkBytes{buffer, bytes};
  };
}

std::vector<std::string> listing_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

std::string listing_json(const std::vector<std::string>& lines) {
  return nlohmann::json(lines).dump() + "\n";
}

}  // namespace vusk::cli
