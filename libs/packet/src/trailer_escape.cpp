#include "vusk/packet/trailer_escape.hpp"

#include <cstring>

namespace vusk::packet {
namespace {

// U+22EF: what escaping adds, and the first three bytes of every pattern.
constexpr std::string_view kEllipsis = "\xE2\x8B\xAF";
constexpr int kPatternStart = 0xE2;

static_assert(kEscapePattern.size() == 8 && kEscapedPattern.size() == 11);
static_assert(kEscapePattern.substr(0, 7) == kStreamMark);

// The index of the next possible pattern start at or after `from`, or npos.
std::size_t next_start(std::string_view bytes, std::size_t from) {
  if (from >= bytes.size()) return std::string_view::npos;
  const void* hit = std::memchr(bytes.data() + from, kPatternStart, bytes.size() - from);
  return hit == nullptr ? std::string_view::npos
                        : static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
}

}  // namespace

void append_escaped(std::string_view data, std::string& out) {
  std::size_t done = 0;
  for (std::size_t at = next_start(data, 0); at != std::string_view::npos;
       at = next_start(data, done)) {
    if (data.substr(at, kEscapePattern.size()) == kEscapePattern) {
      out.append(data.substr(done, at - done)).append(kEllipsis).append(kEscapePattern);
      done = at + kEscapePattern.size();
    } else {
      out.append(data.substr(done, at + 1 - done));
      done = at + 1;
    }
  }
  out.append(data.substr(done));
}

std::string escape_stream_mark(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  append_escaped(data, out);
  return out;
}

std::string unescape_stream_mark(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  std::size_t done = 0;
  for (std::size_t at = next_start(escaped, 0); at != std::string_view::npos;
       at = next_start(escaped, done)) {
    if (escaped.substr(at, kEscapedPattern.size()) == kEscapedPattern) {
      out.append(escaped.substr(done, at - done)).append(kEscapePattern);
      done = at + kEscapedPattern.size();
    } else {
      out.append(escaped.substr(done, at + 1 - done));
      done = at + 1;
    }
  }
  out.append(escaped.substr(done));
  return out;
}

void StreamEscaper::write(std::string_view data, std::string& out) {
  if (size_ > 0) {
    // Only the first held byte can start a pattern: the pattern holds its
    // first byte nowhere else, and the held bytes are a prefix of it.
    const std::size_t need = kEscapePattern.size() - size_;
    const std::string_view next = data.substr(0, need);
    if (next != kEscapePattern.substr(size_, next.size())) {
      out.append(tail_, size_);
      size_ = 0;
    } else if (next.size() < need) {
      std::memcpy(tail_ + size_, next.data(), next.size());
      size_ += next.size();
      return;
    } else {
      out.append(kEllipsis).append(kEscapePattern);
      size_ = 0;
      data.remove_prefix(need);
    }
  }

  std::size_t done = 0;
  for (std::size_t at = next_start(data, 0); at != std::string_view::npos;
       at = next_start(data, done)) {
    const std::string_view rest = data.substr(at);
    if (rest.size() < kEscapePattern.size() && kEscapePattern.substr(0, rest.size()) == rest) {
      // Maybe the start of a pattern that the next piece completes.
      out.append(data.substr(done, at - done));
      std::memcpy(tail_, rest.data(), rest.size());
      size_ = rest.size();
      return;
    }
    if (rest.substr(0, kEscapePattern.size()) == kEscapePattern) {
      out.append(data.substr(done, at - done)).append(kEllipsis).append(kEscapePattern);
      done = at + kEscapePattern.size();
    } else {
      out.append(data.substr(done, at + 1 - done));
      done = at + 1;
    }
  }
  out.append(data.substr(done));
}

void StreamEscaper::finish(std::string& out) {
  out.append(tail_, size_);
  size_ = 0;
}

std::optional<std::size_t> SegmentEndFinder::find(std::string_view buffer) {
  static constexpr std::string_view kOpening = "\xE2\x8B\xAF\xF0\x9F\x96\xA7: ";
  static constexpr std::size_t kPrefixSize = 12;  // LF, stream mark, ": ", type letter, "."
  const std::size_t size = buffer.size();
  if (size <= kOpening.size() || buffer.substr(0, kOpening.size()) != kOpening) return {};
  const char type = buffer[kOpening.size()];
  if (type != 'B' && type != 'P' && type != 'S') return {};
  char closing[kPrefixSize];
  closing[0] = '\n';
  std::memcpy(closing + 1, kOpening.data(), kOpening.size());
  closing[10] = type;
  closing[11] = '.';
  const std::string_view prefix(closing, kPrefixSize);

  for (;;) {
    if (line_) {
      // A closing prefix at *line_: its line ends the packet if it ends in ".H3".
      const std::size_t p = *line_;
      const std::size_t q = buffer.find('\n', lf_from_);
      if (q == std::string_view::npos) {
        lf_from_ = size;
        return {};
      }
      if (q - (p + kPrefixSize) >= 3 && buffer.substr(q - 3, 3) == ".H3") return q + 1;
      line_.reset();
      pos_ = q + 1;
      continue;
    }
    const std::size_t p = buffer.find('\n', pos_);
    if (p == std::string_view::npos) {
      pos_ = size;
      return {};
    }
    if (size - p < kPrefixSize) {
      pos_ = p;
      return {};
    }
    if (buffer.substr(p, kPrefixSize) != prefix) {
      pos_ = p + 1;
      continue;
    }
    line_ = p;
    lf_from_ = p + kPrefixSize;
  }
}

std::optional<std::size_t> find_segment_end(std::string_view buffer) {
  return SegmentEndFinder().find(buffer);
}

}  // namespace vusk::packet
