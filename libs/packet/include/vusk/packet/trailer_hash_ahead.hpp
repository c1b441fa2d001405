#pragma once
// TrailerHashAhead: hashes the data of a trailer-form Seal while the Seal
// still arrives, so that converting it at the end (trailer_to_packet) only
// hashes what came last instead of tens of MiB at once.
//
// A layer's hash takes the lines before the data first, and the trailer
// gives those (and the data's length) only after the data. Their lengths
// are therefore guessed: those of the last Seal converted with this object
// (the segments of one stream share them), or for the first, the ones the
// opening line implies with no extra headers and data of 32 MiB. Only
// bytes that are surely data are hashed: up to the first blob closing, and
// only while no escaped stream mark was met. When the guess proves wrong,
// conversion hashes the data whole: the packet and every failure are
// exactly those of trailer_to_packet without this object.
//
// A plain value; it holds no pointer into the bytes it is given, only
// offsets. update() does all on the caller's thread. To hash on another
// thread, next_batch() names the bytes to hash, run_batch() hashes them
// (and may run on another thread, while next_batch is called again, which
// then gives nothing) and batch_done() takes its outcome.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vusk/packet/normal_form.hpp"

namespace vusk::packet {

// The prefix length of each layer of a Seal.
struct SealPrefixLengths {
  std::uint64_t blob = 0;
  std::uint64_t plex = 0;
  std::uint64_t seal = 0;
  friend bool operator==(const SealPrefixLengths&, const SealPrefixLengths&) = default;
};

class TrailerHashAhead {
 public:
  // Data is hashed once this many new bytes are surely data, so the three
  // layers can be hashed side by side.
  static constexpr std::size_t kBatch = std::size_t{1} << 20;

  // `segment` is every byte of the current Seal so far (and maybe bytes
  // after it): the bytes of the previous call, perhaps followed by more.
  void update(std::string_view segment);

  // Offsets into the segment: the bytes [from, to) are to be hashed, once
  // the bytes from `window` on are found to hold no escaped stream mark.
  struct Batch {
    std::size_t window = 0;
    std::size_t from = 0;
    std::size_t to = 0;
  };
  // What update would hash now, if anything; nothing more until batch_done.
  std::optional<Batch> next_batch(std::string_view segment);
  // Hashes the batch; false when it holds an escaped stream mark. Touches
  // nothing that next_batch touches.
  bool run_batch(std::string_view segment, const Batch& batch);
  void batch_done(const Batch& batch, bool clean);
  // A batch from next_batch that will not run: its bytes come in a later
  // batch or in the conversion.
  void batch_dropped() { in_batch_ = false; }
  // Forgets the current Seal; what was learned of the layout stays.
  void next_segment();
  // The next Seal is expected to carry, besides the extra headers of the
  // last one converted, one more line: `name`: `value` (as when each Seal of
  // a chain names the one before, which the first one cannot).
  void expect_header(std::string_view name, std::string_view value);

  // For the conversion of the current Seal, whose data starts at
  // `data_start`: how many of its data bytes are known to hold neither an
  // escaped stream mark nor the start of the blob closing (0 when none).
  std::uint64_t clean_length(std::size_t data_start) const;
  // For the conversion: the hashers when `lengths` are the ones they were
  // made for; remembers `lengths` for the next Seal either way.
  std::optional<SealDataHashers> take(const SealPrefixLengths& lengths, std::size_t data_start);

  // Data bytes hashed so far, and whether the current Seal's conversion
  // took the hashers (for tests).
  std::uint64_t hashed() const { return hashed_; }
  bool taken() const { return taken_; }

 private:
  enum class State { Opening, Hashing, Done, Off };

  void start(std::string_view opening);

  std::optional<SealPrefixLengths> learned_;
  State state_ = State::Opening;
  std::size_t data_start_ = 0;
  std::size_t search_from_ = 0;  // no blob closing starts before this offset
  std::uint64_t hashed_ = 0;
  std::optional<SealDataHashers> hashers_;
  bool in_batch_ = false;
  bool taken_ = false;
};

}  // namespace vusk::packet
