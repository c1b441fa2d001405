// Tree::commit_file: a write buffer becomes one new version. The packets,
// their order and the seal-mode table are described in commit.hpp.

#include <fmt/format.h>

#include "tree_internal.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/fsmodel/commit.hpp"
#include "vusk/fsmodel/tree.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/segment/chunk_build.hpp"
#include "vusk/vuskd/repository/repository.hpp"

namespace vusk::fsmodel {

using detail::internal;
using detail::other;

namespace {

// What one commit writes, taken from the buffer; the content stays the
// buffer's (the model runs one operation at a time, so nothing changes it
// while the commit runs).
struct CommitInput {
  std::string_view group;
  std::string_view app;
  std::string_view location;
  std::string tai;
  std::vector<segment::HeaderField> stat_headers;
  std::string_view data;
};

class Committer {
 public:
  Committer(vuskd::repository::Repository& repo, HomeLink& home, const TreeSettings& settings,
            const CommitInput& in)
      : repo_(repo), home_(home), settings_(settings), in_(in),
        mode_(seal_mode_of(settings.seal_with)) {}

  TreeResult<void> plain() {
    switch (mode_) {
      case SealMode::LocalKey: {
        VUSK_ASSIGN_OR_RETURN(const std::string seal, sealed_plex(in_.stat_headers, in_.data));
        VUSK_TRY(store_local(seal));
        if (home_.configured()) VUSK_TRY(store_remote(seal));
        return {};
      }
      case SealMode::RemoteKey:
        return add(in_.stat_headers, in_.data, *settings_.seal_with);
      case SealMode::None:
        if (home_.configured()) return add(in_.stat_headers, in_.data, std::nullopt);
        VUSK_ASSIGN_OR_RETURN(const std::string plex, plex_of(in_.stat_headers, in_.data));
        return store_local(plex);
    }
    return {};
  }

  // Whether the plain commit would send the home an ADD larger than it
  // takes; such content goes the chunked way.
  bool add_too_large() const {
    const bool adds = mode_ == SealMode::RemoteKey || (mode_ == SealMode::None && home_.configured());
    if (!adds) return false;
    const std::string text = build_add_headers(in_.group, in_.app, in_.location, in_.tai, in_.stat_headers);
    const std::optional<std::string_view> seal_by =
        mode_ == SealMode::RemoteKey ? std::optional<std::string_view>(*settings_.seal_with) : std::nullopt;
    const std::uint64_t request = add_arguments(text, seal_by).size() + 2 + in_.data.size();
    return request > settings_.home_add_data_limit;
  }

  TreeResult<void> chunked() {
    const std::uint64_t size = in_.data.size();
    const std::uint64_t chunk_size = settings_.chunk_size;
    const std::uint64_t count = (size + chunk_size - 1) / chunk_size;
    // What the links need is known from their number: a file too large
    // for a flat manifest fails before anything is built or stored.
    auto room = segment::max_flat_chunk_count(in_.stat_headers.size());
    if (!room) return Unexpected(map_chunk_write_error(room.error()));
    const bool flat = count <= *room;
    if (!flat && !settings_.allow_nested_manifests) {
      return Unexpected(map_chunk_write_error(
          Error(ErrorCode::TooLarge, "file too large for flat chunk manifest")));
    }
    if (mode_ == SealMode::RemoteKey && !home_.configured()) {
      return Unexpected(TreeError::invalid(std::string(kRemoteSealingNeedsHome)));
    }

    // Each chunk packet is built, stored and dropped before the next.
    std::vector<segment::ChunkRef> refs;
    refs.reserve(static_cast<std::size_t>(count));
    VUSK_TRY(for_each_chunk([&](const segment::FlatChunkPacket& chunk) -> TreeResult<void> {
      refs.push_back(chunk.ref());
      return store_local(chunk.packet);
    }));

    std::vector<segment::HeaderField> headers;
    std::vector<std::string> sub_manifests;
    if (flat) {
      auto built = segment::build_flat_manifest_headers_from_refs(refs, size, in_.stat_headers);
      if (!built) return Unexpected(map_chunk_write_error(built.error()));
      headers = std::move(*built);
    } else {
      auto nested = segment::build_nested_manifest_packets(
          in_.group, in_.app, in_.location, segment::content_blob_hash(in_.data), refs, *room,
          segment::max_flat_chunk_count(0).value());
      if (!nested) return Unexpected(map_chunk_write_error(nested.error()));
      auto built =
          segment::build_manifest_headers_from_refs(nested->top_refs, size, in_.stat_headers);
      if (!built) return Unexpected(map_chunk_write_error(built.error()));
      headers = std::move(*built);
      sub_manifests = std::move(nested->packets);
    }
    for (const std::string& packet : sub_manifests) VUSK_TRY(store_local(packet));

    switch (mode_) {
      case SealMode::LocalKey: {
        VUSK_ASSIGN_OR_RETURN(const std::string seal, sealed_plex(headers, {}));
        VUSK_TRY(store_local(seal));
        if (!home_.configured()) return {};
        VUSK_TRY(store_remote_chunks_and(sub_manifests));
        return store_remote(seal);
      }
      case SealMode::None:
        if (!home_.configured()) {
          VUSK_ASSIGN_OR_RETURN(const std::string plex, plex_of(headers, {}));
          return store_local(plex);
        }
        VUSK_TRY(store_remote_chunks_and(sub_manifests));
        return add(headers, {}, std::nullopt);
      case SealMode::RemoteKey:
        VUSK_TRY(store_remote_chunks_and(sub_manifests));
        return add(headers, {}, *settings_.seal_with);
    }
    return {};
  }

 private:
  // Builds the chunk packets in content order, one at a time; chunk
  // packets are deterministic, so a second pass rebuilds the same ones.
  template <class F>
  TreeResult<void> for_each_chunk(F&& each) {
    for (std::uint64_t start = 0; start < in_.data.size(); start += settings_.chunk_size) {
      const std::string_view piece = in_.data.substr(
          static_cast<std::size_t>(start), static_cast<std::size_t>(settings_.chunk_size));
      auto chunk =
          segment::build_flat_chunk_packet(in_.group, in_.app, in_.location, piece, start);
      if (!chunk) return Unexpected(map_chunk_write_error(chunk.error()));
      VUSK_TRY(each(*chunk));
    }
    return {};
  }

  TreeResult<void> store_remote_chunks_and(const std::vector<std::string>& sub_manifests) {
    VUSK_TRY(for_each_chunk([&](const segment::FlatChunkPacket& chunk) {
      return store_remote(chunk.packet);
    }));
    for (const std::string& packet : sub_manifests) VUSK_TRY(store_remote(packet));
    return {};
  }

  TreeResult<std::string> plex_of(std::span<const segment::HeaderField> headers,
                                  std::string_view data) {
    const std::vector<packet::HeaderPair> pairs = segment::header_pairs(headers);
    auto plex = packet::create_plex(in_.group, in_.app, in_.location, in_.tai, pairs, data);
    if (!plex) return Unexpected(TreeError::invalid(plex.error().message()));
    return std::move(*plex);
  }

  TreeResult<std::string> sealed_plex(std::span<const segment::HeaderField> headers,
                                      std::string_view data) {
    VUSK_ASSIGN_OR_RETURN(const std::string plex, plex_of(headers, data));
    auto seal = packet::wrap_plex_in_seal(plex, *settings_.seal_with);
    if (!seal) return Unexpected(TreeError::invalid(seal.error().message()));
    return std::move(*seal);
  }

  TreeResult<void> store_local(std::string_view packet) {
    if (auto stored = repo_.store(packet, internal()); !stored) {
      return other(std::move(stored).error());
    }
    return {};
  }

  TreeResult<void> store_remote(std::string_view packet) {
    return send({HomeRequest::Command::Store, {}, packet});
  }

  TreeResult<void> send(const HomeRequest& request) {
    auto reply = home_.send(request);
    if (!reply) return other(std::move(reply).error());
    if (settings_.check_write_reply) {
      if (auto judged = settings_.check_write_reply(request, *reply); !judged) {
        return other(std::move(judged).error());
      }
    }
    return {};
  }

  TreeResult<void> add(std::span<const segment::HeaderField> headers, std::string_view data,
                       std::optional<std::string_view> seal_by) {
    const std::string text = build_add_headers(in_.group, in_.app, in_.location, in_.tai, headers);
    return send({HomeRequest::Command::Add, add_arguments(text, seal_by), data});
  }

  vuskd::repository::Repository& repo_;
  HomeLink& home_;
  const TreeSettings& settings_;
  const CommitInput& in_;
  SealMode mode_;
};

}  // namespace

TreeResult<void> Tree::commit_file(std::string_view path) {
  WriteBuffer* buffer = buffers_.find(path);
  const auto committed = committed_.find(path);
  if (!buffer) {
    if (committed != committed_.end()) return {};
    return Unexpected(TreeError::stale());
  }
  if (!buffer->dirty) {
    // Nothing to write: the stored version is the content, and the buffer
    // goes back to the budget as after a commit.
    if (committed == committed_.end()) {
      committed_.emplace(std::string(path), Committed{buffer->base_tai.value_or(""), false});
    }
    buffers_.remove(path);
    return {};
  }
  // The version must sort above the one it replaces, here and at the
  // home, whatever time was asked for (cp -p sets an older one).
  std::optional<std::string> tip = later_tai(buffer->base_tai, extract_tai_string(path));
  if (committed != committed_.end()) tip = later_tai(std::move(tip), committed->second.tai);
  const CommitInput in{buffer->group, buffer->app,   buffer->location,
                       commit_tai(buffer->tai ? *buffer->tai : tai_now_text(), tip),
                       buffer->stat.to_headers(),  buffer->data};
  Committer committer(*repo_, home_, settings_, in);
  const bool chunk = in.data.size() > settings_.chunk_size || committer.add_too_large();
  VUSK_TRY(chunk ? committer.chunked() : committer.plain());
  // Stored: the buffer's memory goes back to the budget. Without a local
  // copy (the home built the version from an ADD) the next read fetches it.
  const bool at_home_only =
      home_.configured() && seal_mode_of(settings_.seal_with) != SealMode::LocalKey;
  committed_.insert_or_assign(std::string(path), Committed{in.tai, at_home_only});
  buffers_.remove(path);
  return {};
}

}  // namespace vusk::fsmodel
