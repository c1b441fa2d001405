#include "vusk/segment/stream_publisher.hpp"

#include <algorithm>

#include "vusk/common/fail.hpp"
#include "vusk/common/huge_pages.hpp"
#include "vusk/packet/tai.hpp"

namespace vusk::segment {
namespace {

// Up to this, the spool grows by doubling.
constexpr std::uint64_t kSmallSpool = std::uint64_t{1} << 20;

// The data of the open segment, kept for its hashes, in one buffer that the
// publisher hands from segment to segment: each segment refills memory
// already in place rather than tens of MiB of fresh pages.
class ReusedSpool final : public packet::DataSpool {
 public:
  // `most`: the segment's maximum, of which no more than the trailer
  // writer takes is reserved.
  ReusedSpool(std::shared_ptr<std::string> buffer, std::uint64_t most)
      : buffer_(std::move(buffer)), most_(std::min(most, packet::kDefaultTrailerMaxSize)) {
    buffer_->clear();
  }

  Result<void> append(std::string_view bytes) override {
    std::string& b = *buffer_;
    if (bytes.size() > b.capacity() - b.size()) {
      // Small segments grow by doubling; past that the whole maximum is
      // reserved at once rather than copied at every doubling (only the
      // pages written become resident).
      const std::uint64_t wanted = b.size() + bytes.size();
      const std::uint64_t doubled = std::min<std::uint64_t>(2 * b.capacity(), most_);
      reserve_with_huge_pages(b, static_cast<std::size_t>(wanted <= kSmallSpool
                                                              ? std::max(wanted, doubled)
                                                              : std::max(wanted, most_)));
    }
    b.append(bytes);
    return {};
  }
  std::uint64_t size() const override { return buffer_->size(); }
  Result<void> replay(const Sink& sink) override {
    if (!buffer_->empty()) sink(*buffer_);
    return {};
  }

 private:
  std::shared_ptr<std::string> buffer_;
  std::uint64_t most_;
};

}  // namespace

void PublisherOutput::append(PublisherOutput&& later) {
  bytes += later.bytes;
  for (CompletedSegment& segment : later.segments) segments.push_back(std::move(segment));
}

Result<StreamPublisher> StreamPublisher::create(std::string signing_key, std::string group,
                                                std::string app, std::string location,
                                                std::vector<HeaderField> extra_headers,
                                                std::optional<std::uint64_t> max_segment_size,
                                                std::optional<std::string> flush_pattern,
                                                packet::Clock& clock) {
  StreamPublisher publisher;
  publisher.clock_ = &clock;
  publisher.signing_key_ = std::move(signing_key);
  publisher.group_ = std::move(group);
  publisher.app_ = std::move(app);
  publisher.location_ = std::move(location);
  // A writer opened only to learn whether the coordinate and key are good.
  VUSK_TRY(publisher.open_segment());
  if (flush_pattern) {
    VUSK_ASSIGN_OR_RETURN(FlushScanner scanner, FlushScanner::create(std::move(*flush_pattern)));
    publisher.scanner_ = std::move(scanner);
  }
  // No segment could hold a byte: writing would never end.
  if (max_segment_size && *max_segment_size == 0) {
    return fail("max segment size must be greater than 0");
  }
  publisher.max_segment_size_ = max_segment_size.value_or(kDefaultMaxSegmentSize);
  publisher.extra_headers_ = std::move(extra_headers);
  return publisher;
}

Result<PublisherOutput> StreamPublisher::write(std::string_view bytes) {
  if (!scanner_) return write_data_inner(bytes);
  PublisherOutput out;
  for (ScanResult& item : scanner_->scan(bytes)) {
    if (item.kind == ScanResult::Kind::Data) {
      VUSK_ASSIGN_OR_RETURN(PublisherOutput part, write_data_inner(item.bytes));
      out.append(std::move(part));
    } else if (current_) {
      VUSK_ASSIGN_OR_RETURN(PublisherOutput part, finish_segment_inner());
      out.append(std::move(part));
    }
  }
  return out;
}

Result<PublisherOutput> StreamPublisher::finish_segment() {
  if (!current_) return PublisherOutput{};
  return finish_segment_inner();
}

Result<PublisherOutput> StreamPublisher::close() {
  PublisherOutput out;
  if (scanner_ && scanner_->pending() > 0) {
    const std::string held(scanner_->pending_bytes());
    VUSK_ASSIGN_OR_RETURN(out, write_data_inner(held));
    scanner_->clear_pending();
  }
  VUSK_ASSIGN_OR_RETURN(PublisherOutput last, finish_segment());
  out.append(std::move(last));
  return out;
}

Result<packet::TrailerWriter> StreamPublisher::open_segment() const {
  const packet::Tai tai = clock_->now();
  // One writer is open at a time, so the spool's buffer is never shared by two.
  return packet::TrailerWriter::seal_with_max_size(
      signing_key_, group_, app_, location_, tai.text(), packet::kDefaultTrailerMaxSize,
      std::make_unique<ReusedSpool>(spool_buffer_, max_segment_size_));
}

Result<PublisherOutput> StreamPublisher::write_data_inner(std::string_view bytes) {
  PublisherOutput out;
  while (!bytes.empty()) {
    if (!current_) {
      VUSK_ASSIGN_OR_RETURN(packet::TrailerWriter writer, open_segment());
      current_.emplace(std::move(writer));
    }
    const std::uint64_t room = max_segment_size_ - current_->data_len();
    if (room == 0) {
      VUSK_ASSIGN_OR_RETURN(PublisherOutput finished, finish_segment_inner());
      out.append(std::move(finished));
      continue;
    }
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, bytes.size()));
    VUSK_TRY(current_->write_data_to(bytes.substr(0, n), out.bytes));
    bytes.remove_prefix(n);
    // A segment that this write fills exactly stays open: it may be the
    // last one.
  }
  return out;
}

Result<PublisherOutput> StreamPublisher::finish_segment_inner() {
  std::vector<HeaderField> headers = extra_headers_;
  if (previous_) headers.push_back({std::string(kPreviousSegmentHeader), *previous_});
  std::stable_sort(headers.begin(), headers.end(),
                   [](const HeaderField& a, const HeaderField& b) { return a.name < b.name; });
  packet::TrailerWriter writer = std::move(*current_);
  current_.reset();
  for (const HeaderField& header : headers) {
    VUSK_TRY(writer.write_header(header.name, header.value));
  }
  VUSK_ASSIGN_OR_RETURN(packet::TrailerEnd end, writer.finish_packet(normal_form_));
  if (normal_form_ && !end.normal_form) {
    return fail("trailer writer gave no normal form of segment {}", end.hash);
  }
  previous_ = end.hash;
  PublisherOutput out;
  out.bytes = std::move(end.bytes);
  out.segments.push_back({std::move(end.hash), std::move(end.normal_form).value_or("")});
  return out;
}

}  // namespace vusk::segment
