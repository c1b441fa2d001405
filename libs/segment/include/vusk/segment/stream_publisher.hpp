#pragma once
// StreamPublisher: publishes a live stream as a chain of segments. Each
// segment is one Seal in trailer form at the stream's coordinate, signed
// with the publisher's key, carrying 1 to max_segment_size bytes of the
// stream; every segment after the first names the Seal hash of the one
// before in a Previous-Segment header.
//
// A segment is finished when it is full and more data follows, at every
// occurrence of the optional flush pattern (which is itself not
// published), on finish_segment and on close. Every call returns the
// trailer-form bytes to send, in order after those of earlier calls, and
// the segments it finished. A failed call returns only its error: the
// stream is then broken.
//
// A plain object for one thread; no I/O of its own. Each segment takes its
// TAI from the clock the caller hands in, which must outlive the publisher.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/packet/clock.hpp"
#include "vusk/packet/limits.hpp"
#include "vusk/packet/trailer_writer.hpp"
#include "vusk/segment/flush_scanner.hpp"
#include "vusk/segment/header_field.hpp"

namespace vusk::segment {

inline constexpr std::uint64_t kDefaultMaxSegmentSize = packet::kMaxData;
inline constexpr std::string_view kPreviousSegmentHeader = "Previous-Segment";

struct CompletedSegment {
  std::string hash;    // the segment's Seal hash text
  std::string packet;  // the same segment in normal form (empty when not asked for)
};

struct PublisherOutput {
  std::string bytes;  // trailer-form bytes, to be sent in this order
  std::vector<CompletedSegment> segments;  // finished during the call, in order

  void append(PublisherOutput&& later);
};

class StreamPublisher {
 public:
  // Checks the key, group, app and location as the trailer writer does
  // (its error unchanged); refuses an empty flush pattern ("flush pattern
  // must not be empty") and a maximum of 0 ("max segment size must be
  // greater than 0"). The maximum defaults to 32 MiB; the trailer writer
  // refuses segments above that. The extra headers are checked only when
  // the first segment is finished.
  static Result<StreamPublisher> create(std::string signing_key, std::string group,
                                        std::string app, std::string location,
                                        std::vector<HeaderField> extra_headers,
                                        std::optional<std::uint64_t> max_segment_size,
                                        std::optional<std::string> flush_pattern,
                                        packet::Clock& clock);

  StreamPublisher(StreamPublisher&&) = default;
  StreamPublisher& operator=(StreamPublisher&&) = default;

  // Publishes the next stream bytes.
  Result<PublisherOutput> write(std::string_view bytes);
  // Finishes the open segment, if any.
  Result<PublisherOutput> finish_segment();
  // Ends the stream: the bytes held back for a possible flush pattern are
  // stream data; then the open segment is finished. The chain stays, so
  // later writes would continue it.
  Result<PublisherOutput> close();

  // Whether finished segments carry their normal form (on by default).
  // Off, CompletedSegment::packet stays empty and a segment's data is not
  // copied once more for a caller that only sends the bytes.
  void set_normal_form(bool wanted) { normal_form_ = wanted; }

  // The hash of the last finished segment.
  const std::optional<std::string>& previous_segment() const { return previous_; }

 private:
  StreamPublisher() = default;

  Result<PublisherOutput> write_data_inner(std::string_view bytes);
  Result<PublisherOutput> finish_segment_inner();
  Result<packet::TrailerWriter> open_segment() const;

  packet::Clock* clock_ = nullptr;
  std::string signing_key_;
  std::string group_, app_, location_;
  std::vector<HeaderField> extra_headers_;
  std::uint64_t max_segment_size_ = kDefaultMaxSegmentSize;
  std::optional<FlushScanner> scanner_;
  std::optional<packet::TrailerWriter> current_;
  std::optional<std::string> previous_;
  bool normal_form_ = true;
  // The open segment's data, reused by every segment.
  std::shared_ptr<std::string> spool_buffer_ = std::make_shared<std::string>();
};

}  // namespace vusk::segment
