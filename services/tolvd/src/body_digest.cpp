/*
 * Hashes an HTTP body as it arrives, both whole and in fixed-size chunks, so the chunk hashes need
 * not be computed over a held body afterwards. update feeds the full hasher and the open chunk
 * hasher, closing each chunk as it fills. finish or finish_announced then collects the hashes,
 * reusing those made under the right length and rehashing the rest from the body when one is
 * given.
 */
#include "vusk/tolvd/body_digest.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vusk/vsb3/typed_text.hpp"

namespace vusk::tolvd {
namespace {

// Each chunk hash covers a Data-Length line with the chunk's length and a blank line before the
// bytes, so a chunk's length must be fixed when its hasher starts.
vsb3::Blake3Hasher chunk_hasher(std::uint64_t length) {
  auto hasher = vsb3::Blake3Hasher::plain();
  hasher.update(fmt::format("Data-Length: {}\n\n", length));
  return hasher;
}

}  // namespace

// A zero chunk size is raised to 1: a chunk of length 0 would close without taking a byte, and
// update would loop without end.
BodyDigest::BodyDigest(std::uint64_t chunk_size, std::optional<std::uint64_t> announced)
    : chunk_size_(std::max<std::uint64_t>(chunk_size, 1)),
      announced_(announced),
      full_(vsb3::Blake3Hasher::plain()),
      chunk_(vsb3::Blake3Hasher::plain()) {
  start_chunk();
}

void BodyDigest::start_chunk() {
  chunk_start_ = length_;
  chunk_length_ = chunk_size_;
  // An announced end inside this chunk makes it the last, shorter one.
  if (announced_ && *announced_ > chunk_start_) {
    chunk_length_ = std::min(chunk_size_, *announced_ - chunk_start_);
  }
  chunk_ = chunk_hasher(chunk_length_);
}

void BodyDigest::update(std::string_view bytes) {
  full_.update(bytes);
  while (!bytes.empty()) {
    const std::uint64_t room = chunk_start_ + chunk_length_ - length_;
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
    chunk_.update(bytes.substr(0, take));
    length_ += take;
    bytes.remove_prefix(take);
    if (length_ == chunk_start_ + chunk_length_) {
      done_.emplace_back(chunk_length_, vsb3::t_b64a_h3_encode('B', chunk_.finalize()));
      start_chunk();
    }
  }
}

BodyDigests BodyDigest::finish(std::string_view body) {
  return *finish_with(body.size(), &body);
}

std::optional<BodyDigests> BodyDigest::finish_announced() {
  if (!announced_ || *announced_ != length_) return std::nullopt;
  return finish_with(length_, nullptr);
}

std::optional<BodyDigests> BodyDigest::finish_with(std::uint64_t length,
                                                   const std::string_view* body) {
  BodyDigests out;
  out.chunk_size = chunk_size_;
  out.length = length;
  out.full_hash = vsb3::t_b64a_h3_encode('B', full_.finalize());
  std::size_t i = 0;
  // Chunk sizes come from the final length, not from the guesses made while hashing. With chunk
  // size 10 and 25 unannounced bytes, the two stored hashes match, but the open third chunk was
  // started for 10 bytes and holds 5. It is then rehashed from the body, or, with no body, the
  // result is nothing.
  for (std::uint64_t start = 0; start < length; start += chunk_size_, ++i) {
    const std::uint64_t size = std::min(chunk_size_, length - start);
    if (i < done_.size() && done_[i].first == size) {
      out.chunk_hashes.push_back(done_[i].second);
    } else if (i == done_.size() && chunk_start_ == start && length_ - start == size &&
               chunk_length_ == size) {
      out.chunk_hashes.push_back(vsb3::t_b64a_h3_encode('B', chunk_.finalize()));
    } else if (body != nullptr) {
      // Hashed under a length it turned out not to have, or not at all.
      auto again = chunk_hasher(size);
      again.update(body->substr(start, size));
      out.chunk_hashes.push_back(vsb3::t_b64a_h3_encode('B', again.finalize()));
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace vusk::tolvd
