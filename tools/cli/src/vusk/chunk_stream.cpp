/*
 * Writes a chunk manifest's content to a sink in manifest order while chunk packets arrive in any
 * order. Each arriving packet is filed in a ChunkTable, and drain then emits every chunk from
 * next_ onward whose bytes are held, stopping at the first that is not. uses_left_ counts the
 * remaining mentions of each hash, so a blob arriving in its turn can be written straight from its
 * reply. finish emits whatever remains and checks the optional Content-Hash-Full against
 * everything written.
 */
#include "vusk/cli/chunk_stream.hpp"

#include <fmt/format.h>

#include "vusk/packet/packet.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::cli {

ChunkStream::ChunkStream(const segment::ChunkManifest& manifest, segment::ChunkSink out)
    : loader_{manifest, false}, table_(manifest), out_(std::move(out)) {
  // Duplicates count: a hash named three times starts at 3 and drops by one for each emit.
  for (const auto& chunk : manifest.chunks) ++uses_left_[chunk.hash];
  // A hasher exists only when the manifest names a full-content hash to check against.
  if (manifest.content_hash_full) hasher_ = vsb3::Blake3Hasher::plain();
}

CliResult<void> ChunkStream::emit(const segment::SharedChunkFetch& fetch) {
  const segment::ChunkRef& chunk = loader_.manifest.chunks[next_];
  const segment::ChunkSink sink = [this](std::string_view bytes) -> Result<void> {
    if (hasher_) hasher_->update(bytes);
    written_ += bytes.size();
    auto done = out_(bytes);
    // Marks that the sink itself failed, so the error is lifted as Io rather than Plain.
    if (!done) out_failed_ = true;
    return done;
  };
  auto emitted = loader_.visit_chunk(fetch, next_, sink);
  if (!emitted) return lift(std::move(emitted), out_failed_ ? CliErrorKind::Io : CliErrorKind::Plain);
  --uses_left_.find(chunk.hash)->second;
  ++next_;
  // A chunk went out, so a waiting nested chunk is looked at again on the next drain.
  wait_ = 0;
  return {};
}

CliResult<void> ChunkStream::drain() {
  const auto& chunks = loader_.manifest.chunks;
  while (next_ < chunks.size()) {
    const segment::ChunkRef& chunk = chunks[next_];
    if (chunk.kind == segment::ChunkKind::Blob) {
      if (!table_.holds(chunk.hash)) return {};
    } else {
      // Looking through a large nested manifest after every filing would
      // cost its size each time: look again once enough has come.
      if (wait_ > 0) return {};
      if (const std::size_t missing = table_.missing_under(chunk); missing > 0) {
        // wait_ counts packets to take before the next scan. With 5 missing, the next 5 takes skip
        // the missing_under call.
        wait_ = missing;
        return {};
      }
    }
    VUSK_TRY(emit(table_.shared_fetcher()));
  }
  return {};
}

CliResult<void> ChunkStream::take(std::string packet_bytes, std::string_view context) {
  // Every arriving packet counts toward the wait, whether or not it fills the gap.
  if (wait_ > 0) --wait_;
  VUSK_TRY(table_.take(std::move(packet_bytes), context));
  return drain();
}

CliResult<void> ChunkStream::take_validated(std::string_view packet_bytes,
                                            std::string_view context) {
  if (wait_ > 0) --wait_;
  const auto& chunks = loader_.manifest.chunks;
  const packet::Packet packet = packet::Packet::from_trusted_view(packet_bytes);
  // The chunk in its turn goes out from the reply as it is; it is kept
  // only if it is named again.
  if (next_ < chunks.size() && chunks[next_].kind == segment::ChunkKind::Blob &&
      packet.packet_type() == packet::PacketType::Blob &&
      packet.pkt_hash() == chunks[next_].hash && !table_.holds(chunks[next_].hash)) {
    const std::string_view data = packet.data();
    VUSK_TRY(emit([data](std::string_view) -> Result<segment::ChunkBytes> {
      return segment::ChunkBytes{nullptr, data};
    }));
    // If a later mention still needs these bytes, the table keeps them; otherwise take_written
    // receives them instead.
    if (uses_left_.find(packet.pkt_hash())->second > 0) {
      VUSK_TRY(table_.take_validated(packet_bytes, context));
    } else {
      VUSK_TRY(table_.take_written(packet_bytes, context));
    }
  } else {
    VUSK_TRY(table_.take_validated(packet_bytes, context));
  }
  return drain();
}

CliResult<void> ChunkStream::finish() {
  const segment::SharedChunkFetch fetch = table_.shared_fetcher();
  while (next_ < loader_.manifest.chunks.size()) VUSK_TRY(emit(fetch));
  const auto& expected = loader_.manifest.content_hash_full;
  // Without an expected hash, or without a hasher, there is nothing to compare.
  if (!expected || !hasher_) return {};
  const std::string computed = vsb3::t_b64a_h3_encode('B', hasher_->finalize());
  if (computed != *expected) {
    return plain_fail(
        fmt::format("Content-Hash-Full mismatch: expected {}, got {}", *expected, computed));
  }
  return {};
}

}  // namespace vusk::cli
