/*
 * Hashes the data of a trailer-form Seal segment while it is still arriving, so the conversion can
 * take hashers that have already consumed the leading data. next_batch waits for the opening line,
 * starts three prefix hashers, then hands out batches of data that surely precede the blob
 * closing. run_batch feeds them to the seal, plex and blob hashers, and batch_done records
 * progress or drops everything if escaped data showed up. take hands the hashers over only when
 * their prefix lengths match the conversion's and keeps those lengths for the next segment.
 */
#include "vusk/packet/trailer_hash_ahead.hpp"

#include <algorithm>
#include <string>

#include "vusk/packet/layer_hashers.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/packet/trailer_convert.hpp"
#include "vusk/packet/trailer_escape.hpp"

namespace vusk::packet {
namespace {

// "SM: S": how a trailer-form Seal begins.
constexpr std::string_view kSealStart = "\xE2\x8B\xAF\xF0\x9F\x96\xA7: S";
// LF, "SM: B.": where the data of a trailer-form packet ends.
constexpr std::string_view kBlobClosing = "\n\xE2\x8B\xAF\xF0\x9F\x96\xA7: B.";
// An escaped pattern that reaches past the end of a window is found in the
// next one, which starts this much earlier.
constexpr std::size_t kEscapedOverlap = kEscapedPattern.size() - 1;

}  // namespace

// Resets per-segment progress but keeps learned_, so lengths from the last take still size the
// next Seal's hashers.
void TrailerHashAhead::next_segment() {
  state_ = State::Opening;
  data_start_ = 0;
  search_from_ = 0;
  hashed_ = 0;
  hashers_.reset();
  in_batch_ = false;
  taken_ = false;
}

void TrailerHashAhead::expect_header(std::string_view name, std::string_view value) {
  // Does nothing before any take; each header line counts toward the plex and seal prefixes but
  // not the blob one.
  if (!learned_) return;
  learned_->plex += header_line_size(name, value);
  learned_->seal += header_line_size(name, value);
}

void TrailerHashAhead::start(std::string_view opening) {
  if (!opening.starts_with(kSealStart)) {
    state_ = State::Off;
    return;
  }
  SealPrefixLengths lengths;
  if (learned_) {
    lengths = *learned_;
  } else {
    // Without learned lengths they are estimated from the opening's coordinate, an all-'0' TAI of
    // Tai::kLength and a length line for kMaxData; take refuses hashers whose lengths turn out
    // wrong.
    auto coordinate = parse_opening_coordinate(opening, 'S');
    if (!coordinate || !*coordinate) {
      state_ = State::Off;
      return;
    }
    const std::string tai(Tai::kLength, '0');
    const PlexFields fields{(*coordinate)->group, (*coordinate)->app, (*coordinate)->location, tai};
    lengths.blob = length_lines_size(kMaxData);
    lengths.plex = plex_lines_size(fields, {}) + kMarkLineSize + lengths.blob;
    lengths.seal = kSealHeadSize + lengths.plex;
  }
  hashers_.emplace(SealDataHashers{vsb3::DeferredPrefixHasher(lengths.blob),
                                   vsb3::DeferredPrefixHasher(lengths.plex),
                                   vsb3::DeferredPrefixHasher(lengths.seal)});
  state_ = State::Hashing;
}

void TrailerHashAhead::update(std::string_view segment) {
  if (const std::optional<Batch> batch = next_batch(segment)) {
    batch_done(*batch, run_batch(segment, *batch));
  }
}

std::optional<TrailerHashAhead::Batch> TrailerHashAhead::next_batch(std::string_view segment) {
  if (in_batch_) return std::nullopt;
  if (state_ == State::Opening) {
    const std::size_t lf = segment.find('\n', search_from_);
    if (lf == std::string_view::npos) {
      search_from_ = segment.size();
      return std::nullopt;
    }
    start(segment.substr(0, lf + 1));
    data_start_ = lf + 1;
    search_from_ = data_start_;
  }
  if (state_ != State::Hashing) return std::nullopt;

  // The data goes on at least to the first blob closing, or else to the
  // last bytes, which might begin one.
  std::size_t sure_end;
  const std::size_t closing = segment.find(kBlobClosing, search_from_);
  if (closing != std::string_view::npos) {
    sure_end = closing;
    search_from_ = closing;
    state_ = State::Done;  // the rest is hashed by the conversion
  } else {
    // The last 11 bytes could begin the 12-byte closing, so they wait: a 1000-byte segment with no
    // closing is sure up to 989, and the next search starts there.
    sure_end = std::max(search_from_,
                        segment.size() - std::min(segment.size(), kBlobClosing.size() - 1));
    search_from_ = sure_end;
  }
  const std::size_t hashed_end = data_start_ + static_cast<std::size_t>(hashed_);
  // A batch goes out only once kBatch new bytes are sure, and never after the closing is found.
  if (state_ == State::Done || sure_end < hashed_end + kBatch) return std::nullopt;
  in_batch_ = true;
  // The window starts up to kEscapedOverlap bytes before the hashed end, never before the data, so
  // run_batch also sees an escaped pattern begun in the previous batch.
  return Batch{std::max(data_start_, hashed_end - std::min(hashed_end, kEscapedOverlap)),
               hashed_end, sure_end};
}

bool TrailerHashAhead::run_batch(std::string_view segment, const Batch& batch) {
  // Escaped data differs from the bytes that carry it: left to the
  // conversion.
  if (holds_escaped_pattern(segment.substr(batch.window, batch.to - batch.window))) return false;
  vsb3::DeferredPrefixHasher* const layers[] = {&hashers_->seal, &hashers_->plex, &hashers_->blob};
  update_layer_hashers(layers, segment.substr(batch.from, batch.to - batch.from));
  return true;
}

void TrailerHashAhead::batch_done(const Batch& batch, bool clean) {
  in_batch_ = false;
  // Escaped data would make the hashed bytes wrong, so hashing stops for this segment and the
  // hashers are dropped.
  if (!clean) {
    state_ = State::Off;
    hashers_.reset();
    return;
  }
  hashed_ = batch.to - data_start_;
}

std::uint64_t TrailerHashAhead::clean_length(std::size_t data_start) const {
  // Zero unless hashing is still valid for this same data start; otherwise the count of data bytes
  // already hashed.
  if ((state_ != State::Hashing && state_ != State::Done) || data_start != data_start_) return 0;
  return hashed_;
}

std::optional<SealDataHashers> TrailerHashAhead::take(const SealPrefixLengths& lengths,
                                                      std::size_t data_start) {
  // Stored before any check, so even a refused take sizes the next segment's hashers.
  learned_ = lengths;
  if ((state_ != State::Hashing && state_ != State::Done) || data_start != data_start_ ||
      !hashers_ || hashers_->blob.prefix_length() != lengths.blob ||
      hashers_->plex.prefix_length() != lengths.plex ||
      hashers_->seal.prefix_length() != lengths.seal) {
    return std::nullopt;
  }
  std::optional<SealDataHashers> taken = std::move(hashers_);
  hashers_.reset();
  // After a hand-over nothing more is hashed in this segment.
  state_ = State::Off;
  taken_ = true;
  return taken;
}

}  // namespace vusk::packet
