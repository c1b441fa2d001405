#include "vusk/sidecar/verify.hpp"

#include "vusk/common/fail.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/normal_form.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/segment/chunk_manifest.hpp"
#include "vusk/sidecar/chunk_hash.hpp"
#include "vusk/sidecar/file_reader.hpp"
#include "vusk/sidecar/format.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::sidecar {
namespace {

// A sidecar of the most custom headers, each of the longest line, is about
// 530 KB; nothing larger is read.
constexpr std::size_t kSidecarLimit = std::size_t{1} << 20;

// Content a plain sidecar cannot have signed: no Seal holds more data.
Result<void> check_plain_size(std::uint64_t size) {
  if (size <= packet::kMaxData) return {};
  return fail(ErrorCode::TooLarge, "file exceeds blob limit: {} bytes, a plain sidecar signs at most {}",
              size, packet::kMaxData);
}

Result<void> check_rebuilt(const std::string& seal) {
  auto packet = packet::read_packet_view(seal);
  if (!packet) {
    return Unexpected(Error(packet.error()).add_context("verifying reconstructed seal packet"));
  }
  return {};
}

bool is_chunked(const Sidecar& sidecar) {
  for (const auto& h : sidecar.custom_headers) {
    if (h.name == segment::kChunkLinkHeader) return true;
  }
  return false;
}

Result<void> verify_chunks(const Sidecar& sidecar, const std::string& seal,
                           const std::string& file, std::uint64_t size) {
  VUSK_ASSIGN_OR_RETURN(packet::Packet packet, packet::read_packet_view(seal));
  auto parsed = segment::parse_chunk_manifest(packet);
  if (!parsed) return fail("parsing chunk manifest: {}", parsed.error().full());
  const segment::ChunkManifest& manifest = *parsed;
  if (manifest.total_length != size) {
    return fail("Content-Total-Length mismatch: expected {}, file is {} bytes",
                manifest.total_length, size);
  }
  for (const segment::ChunkRef& chunk : manifest.chunks) {
    if (chunk.kind != segment::ChunkKind::Blob) {
      return fail("nested manifest chunks (P-type) are not supported");
    }
  }
  (void)sidecar;
  // The ranges are contiguous from 0 (the manifest parser checked them), so
  // the file is read once, front to back, one chunk at a time.
  VUSK_ASSIGN_OR_RETURN(FileReader reader, FileReader::open(file));
  auto full = vsb3::Blake3Hasher::plain();
  std::string piece;
  std::size_t index = 0;
  for (const segment::ChunkRef& chunk : manifest.chunks) {
    if (chunk.end > size) {
      return fail("chunk {} ({}..{}): range exceeds file size {}", index, chunk.start, chunk.end,
                  size);
    }
    if (chunk.length() > packet::kMaxData) {
      return Unexpected(Error(ErrorCode::TooLarge, "Data size exceeds 32 MiB limit")
                            .add_context(fmt::format("chunk {} ({}..{}): creating blob", index,
                                                     chunk.start, chunk.end)));
    }
    VUSK_TRY(reader.read_piece(piece, static_cast<std::size_t>(chunk.length()))
                 .context(fmt::format("reading file {}", file)));
    if (piece.size() != chunk.length()) {
      return fail("Content-Total-Length mismatch: expected {}, file is {} bytes",
                  manifest.total_length, chunk.start + piece.size());
    }
    if (hash_chunk(piece, full) != chunk.hash) {
      return fail("chunk {} ({}..{}): hash mismatch", index, chunk.start, chunk.end);
    }
    ++index;
  }
  if (manifest.content_hash_full &&
      vsb3::t_b64a_h3_encode('B', full.finalize()) != *manifest.content_hash_full) {
    return fail("Content-Hash-Full mismatch");
  }
  return {};
}

}  // namespace

Result<Verified> verify(const std::string& file, const std::optional<std::string>& sidecar_path) {
  const std::string path = sidecar_path ? *sidecar_path : file + ".sH3";
  VUSK_ASSIGN_OR_RETURN(std::string text, read_whole_file(path, kSidecarLimit)
                                              .context(fmt::format("reading sidecar {}", path)));
  VUSK_ASSIGN_OR_RETURN(Sidecar sidecar,
                        parse_sidecar(text).context(fmt::format("parsing sidecar {}", path)));
  VUSK_ASSIGN_OR_RETURN(std::uint64_t size,
                        file_size(file).context(fmt::format("reading file {}", file)));
  if (is_chunked(sidecar)) {
    const std::string seal = rebuild_seal(sidecar, "");
    VUSK_TRY(check_rebuilt(seal));
    VUSK_TRY(verify_chunks(sidecar, seal, file, size));
  } else {
    // The content is read straight into the rebuilt Seal, so it is held
    // once. Content above the data limit is refused unread: rebuilt without
    // it, the Seal of an empty file would match.
    VUSK_TRY(check_plain_size(size));
    std::string seal = rebuild_seal_head(sidecar, size);
    const std::size_t head_size = seal.size();
    seal.reserve(head_size + size);
    VUSK_ASSIGN_OR_RETURN(FileReader reader,
                          FileReader::open(file).context(fmt::format("reading file {}", file)));
    std::string piece;
    for (;;) {
      VUSK_TRY(reader.read_piece(piece, std::size_t{1} << 20)
                   .context(fmt::format("reading file {}", file)));
      if (piece.empty()) break;
      seal.append(piece);
      if (seal.size() - head_size > packet::kMaxData) break;
    }
    // The file changed size since it was measured: the length line
    // follows what was read, and past the limit it fails as above.
    const std::size_t read = seal.size() - head_size;
    if (read != size) {
      VUSK_TRY(check_plain_size(read));
      seal = rebuild_seal_head(sidecar, read) + seal.substr(head_size);
    }
    VUSK_TRY(check_rebuilt(seal));
  }
  return Verified{sidecar.seal_by, sidecar.group, sidecar.app, sidecar.location};
}

}  // namespace vusk::sidecar
