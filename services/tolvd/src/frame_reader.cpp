/*
 * Cuts a byte stream into whole packets. Each packet is a mark line starting with a fixed prefix,
 * then header lines up to an empty line, then exactly Data-Length bytes of data. append adds bytes
 * to buffer_, and pos_ marks how far next has consumed. next steps through the Mark, Headers and
 * Data stages and returns one of: a Packet holding the packet's raw bytes, NeedMore when the
 * buffer runs dry, End on a clean end of input, or Error. A caller appends what it reads and calls
 * next until it gets NeedMore.
 */
#include "vusk/tolvd/frame_reader.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "vusk/common/decimal.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/tolvd/limits.hpp"

namespace vusk::tolvd {
namespace {

constexpr std::string_view kMarkPrefix = "\xF0\x9F\x96\xA7: ";
constexpr std::string_view kDataLength = "Data-Length: ";

FrameReader::Next error(std::string text) { return {FrameReader::Kind::Error, std::move(text)}; }

}  // namespace

// Example: with 1000 bytes buffered and pos_ at 600, the 600 taken bytes are erased first; with
// pos_ at 300 nothing is erased.
void FrameReader::append(std::string_view bytes) {
  // Drop what was taken once it is the larger part, so the buffer stays
  // near the size of what is pending.
  if (pos_ > 0 && pos_ >= buffer_.size() / 2) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  buffer_.append(bytes);
}

FrameReader::Next FrameReader::next(bool eof) {
  for (;;) {
    if (stage_ == Stage::Data) {
      const std::string_view avail = pending();
      // The cast is exact because the minimum never exceeds avail.size().
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, avail.size()));
      packet_.append(avail.substr(0, take));
      pos_ += take;
      data_left_ -= take;
      if (data_left_ == 0) {
        stage_ = Stage::Mark;
        // exchange leaves packet_ empty for the next packet's mark line.
        return {Kind::Packet, std::exchange(packet_, {})};
      }
      if (eof) return error("connection closed");
      return {Kind::NeedMore, {}};
    }

    const std::string_view avail = pending();
    const std::size_t lf = avail.find('\n');
    if (lf == std::string_view::npos) {
      // This is checked before any LF arrives, so an endless line fails instead of growing the
      // buffer.
      if (avail.size() > kMaxFrameLine) return error("header line too long");
      if (!eof) return {Kind::NeedMore, {}};
      if (avail.empty()) return {Kind::End, {}};
      return error("connection closed");
    }
    // The line keeps its LF, so the packet bytes are reproduced exactly.
    const std::string_view line = avail.substr(0, lf + 1);
    if (line.size() > kMaxFrameLine) return error("header line too long");
    pos_ += line.size();

    if (stage_ == Stage::Mark) {
      if (line.size() < 6 || line.substr(0, kMarkPrefix.size()) != kMarkPrefix) {
        return error("invalid markline");
      }
      packet_.assign(line);
      data_length_.reset();
      header_lines_ = 0;
      stage_ = Stage::Headers;
      continue;
    }

    packet_.append(line);
    if (line == "\n") {
      if (!data_length_) return error("missing Data-Length");
      if (*data_length_ > kMaxFrameData) {
        return error(fmt::format("TOO_LARGE: data length {} exceeds limit {}", *data_length_,
                                 kMaxFrameData));
      }
      data_left_ = *data_length_;
      stage_ = Stage::Data;
      continue;
    }
    // The empty line that ends the headers is handled above and is not counted here.
    if (++header_lines_ > kMaxFrameHeaderLines) return error("too many header lines");
    if (line.substr(0, kDataLength.size()) == kDataLength) {
      // The value drops the trailing LF, so "Data-Length: 12\n" gives "12". A later Data-Length
      // line replaces an earlier one.
      const std::string_view value = line.substr(kDataLength.size(), line.size() - kDataLength.size() - 1);
      if (!is_valid_utf8(value)) return error("Data-Length not UTF-8");
      const auto n = parse_decimal<std::uint64_t>(value);
      if (!n) return error("invalid Data-Length");
      data_length_ = *n;
    }
  }
}

}  // namespace vusk::tolvd
