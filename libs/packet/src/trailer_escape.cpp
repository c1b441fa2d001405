/*
 * Escapes each kEscapePattern by putting kEllipsis before it, and undoes that. It works on whole
 * buffers or, through StreamEscaper, on data that arrives in pieces, and it also finds where a
 * segment ends in a buffer. Every routine finds candidates with next_start, which jumps to the
 * next place where the pattern's first two bytes meet, or where its first byte ends the input, and
 * then compares the full pattern there. StreamEscaper keeps a trailing prefix of the pattern in
 * tail_ between write calls, and finish must follow the last write. SegmentEndFinder keeps its
 * search positions across calls, so each call must pass the same buffer, grown only at its end.
 */
#include "vusk/packet/trailer_escape.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__SSE2__)
#include <immintrin.h>
#endif

namespace vusk::packet {
namespace {

// U+22EF: what escaping adds, and the first three bytes of every pattern.
constexpr std::string_view kEllipsis = "\xE2\x8B\xAF";
constexpr unsigned char kFirst = 0xE2;
constexpr unsigned char kSecond = 0x8B;

// Both patterns share their first two bytes, so one scan for that pair serves escaping, unescaping
// and holds_escaped_pattern alike.
static_assert(kEscapePattern.size() == 8 && kEscapedPattern.size() == 11);
static_assert(kEscapePattern.substr(0, 7) == kStreamMark);
static_assert(kEscapedPattern.substr(0, 2) == kEscapePattern.substr(0, 2));

// True at a first byte followed by the second byte, or at a first byte that is the input's last
// byte, so a pattern cut off after one byte is still reported to StreamEscaper.
bool starts_here(const unsigned char* p, std::size_t i, std::size_t n) {
  return p[i] == kFirst && (i + 1 == n || p[i + 1] == kSecond);
}

// Where the first two bytes of a pattern (or the first alone, as the last
// byte) occur, from `i`, or n. Looking for the pair rather than the first
// byte alone passes over most text and binary data without stopping.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) std::size_t scan_avx2(const unsigned char* p, std::size_t i,
                                                      std::size_t n) {
  const __m256i first = _mm256_set1_epi8(static_cast<char>(kFirst));
  const __m256i second = _mm256_set1_epi8(static_cast<char>(kSecond));
  // Each block is loaded twice, one byte apart, to pair every byte with the next; i + 33 <= n
  // keeps the second load inside the input. The lowest mask bit is the earliest match, so pairs at
  // i + 5 and i + 20 give i + 5.
  for (; i + 33 <= n; i += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
    const auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, second))));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
  // The remaining positions, including the last byte, are checked one by one, which also catches a
  // lone first byte at the end.
  for (; i < n; ++i) {
    if (starts_here(p, i, n)) return i;
  }
  return n;
}
#endif

std::size_t scan_sse2(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(static_cast<char>(kFirst));
  const __m128i second = _mm_set1_epi8(static_cast<char>(kSecond));
  // Same two-load scheme as the AVX2 path, 16 positions at a time, stopping once 16 or fewer bytes
  // remain.
  for (; i + 17 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const auto mask = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  // Leftover bytes, or all of them without SSE2: memchr jumps to the next first byte, and if the
  // second byte does not follow, the loop's ++i resumes just after it.
  for (; i < n; ++i) {
    const void* hit = std::memchr(p + i, kFirst, n - i);
    if (hit == nullptr) return n;
    i = static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - p);
    if (starts_here(p, i, n)) return i;
  }
  return n;
}

using Scan = std::size_t (*)(const unsigned char*, std::size_t, std::size_t);

Scan pick_scan() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  // Checked at run time, so a plain x86-64 build still takes the AVX2 path where the processor has
  // it.
  if (__builtin_cpu_supports("avx2")) return scan_avx2;
#endif
  return scan_sse2;
}

// The index of the next possible pattern start at or after `from`, or npos.
std::size_t next_start(std::string_view bytes, std::size_t from) {
  // Picked on the first call and reused by every later one.
  static const Scan scan = pick_scan();
  if (from >= bytes.size()) return std::string_view::npos;
  const std::size_t at =
      scan(reinterpret_cast<const unsigned char*>(bytes.data()), from, bytes.size());
  // The scanners return n for no match; npos lets the callers' loops end on it.
  return at == bytes.size() ? std::string_view::npos : at;
}

}  // namespace

void append_escaped(std::string_view data, std::string& out) {
  std::size_t done = 0;  // bytes of `data` already in `out`
  for (std::size_t at = next_start(data, 0); at != std::string_view::npos;
       at = next_start(data, at + 1)) {
    // A match copies the untouched bytes since done, then the ellipsis and the pattern; at = done
    // - 1 makes the next search start right after the match. Example: two bytes then a pattern
    // gives at = 2, done = 10, and the search resumes at 10.
    if (data.substr(at, kEscapePattern.size()) == kEscapePattern) {
      out.append(data.substr(done, at - done)).append(kEllipsis).append(kEscapePattern);
      done = at + kEscapePattern.size();
      at = done - 1;
    }
  }
  out.append(data.substr(done));
}

std::string escape_stream_mark(std::string_view data) {
  std::string out;
  // Escaping only adds bytes, so the input size is a lower bound for the result.
  out.reserve(data.size());
  append_escaped(data, out);
  return out;
}

std::string unescape_stream_mark(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  std::size_t done = 0;
  for (std::size_t at = next_start(escaped, 0); at != std::string_view::npos;
       at = next_start(escaped, at + 1)) {
    // Each escaped pattern becomes the bare pattern, dropping the 3 added bytes, and the search
    // resumes after the 11 bytes consumed.
    if (escaped.substr(at, kEscapedPattern.size()) == kEscapedPattern) {
      out.append(escaped.substr(done, at - done)).append(kEscapePattern);
      done = at + kEscapedPattern.size();
      at = done - 1;
    }
  }
  out.append(escaped.substr(done));
  return out;
}

bool holds_escaped_pattern(std::string_view escaped) {
  for (std::size_t at = next_start(escaped, 0); at != std::string_view::npos;
       at = next_start(escaped, at + 1)) {
    if (escaped.substr(at, kEscapedPattern.size()) == kEscapedPattern) return true;
  }
  return false;
}

// A pattern split between two pieces is still found: a possible pattern prefix at the end of one
// piece is held in tail_ and completed or released by the next write or by finish.
void StreamEscaper::write(std::string_view data, std::string& out) {
  if (size_ > 0) {
    // Only the first held byte can start a pattern: the pattern holds its
    // first byte nowhere else, and the held bytes are a prefix of it.
    const std::size_t need = kEscapePattern.size() - size_;
    const std::string_view next = data.substr(0, need);
    // On a mismatch the held bytes go out unchanged and data is then scanned from its start, so a
    // pattern beginning in data is still found.
    if (next != kEscapePattern.substr(size_, next.size())) {
      out.append(tail_, size_);
      size_ = 0;
    } else if (next.size() < need) {
      std::memcpy(tail_ + size_, next.data(), next.size());
      size_ += next.size();
      return;
    } else {
      // The held bytes and the first need bytes complete a pattern, which is written escaped and
      // removed from data.
      out.append(kEllipsis).append(kEscapePattern);
      size_ = 0;
      data.remove_prefix(need);
    }
  }

  std::size_t done = 0;
  for (std::size_t at = next_start(data, 0); at != std::string_view::npos;
       at = next_start(data, at + 1)) {
    const std::string_view rest = data.substr(at);
    // A candidate with fewer than 8 bytes left that matches the pattern so far is held rather than
    // written. Because starts_here reports even a lone first byte at the end, a piece ending in
    // the pattern's first 3 bytes keeps those 3 in tail_. At most 7 bytes are ever held.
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
      at = done - 1;
    }
  }
  out.append(data.substr(done));
}

void StreamEscaper::finish(std::string& out) {
  // Held bytes never completed a pattern, so they are written as they are.
  out.append(tail_, size_);
  size_ = 0;
}

// Returns the offset just past the LF ending the closing line. It returns nothing while that line
// is incomplete, or when the buffer does not begin with an opening of type B, P or S.
std::optional<std::size_t> SegmentEndFinder::find(std::string_view buffer) {
  static constexpr std::string_view kOpening = "\xE2\x8B\xAF\xF0\x9F\x96\xA7: ";
  static constexpr std::size_t kPrefixSize = 12;  // LF, stream mark, ": ", type letter, "."
  const std::size_t size = buffer.size();
  if (size <= kOpening.size() || buffer.substr(0, kOpening.size()) != kOpening) return {};
  const char type = buffer[kOpening.size()];
  if (type != 'B' && type != 'P' && type != 'S') return {};
  // The closing prefix is an LF, the opening's mark and type letter, and a dot: 1 + 9 + 1 + 1 = 12
  // bytes.
  char closing[kPrefixSize];
  closing[0] = '\n';
  std::memcpy(closing + 1, kOpening.data(), kOpening.size());
  closing[10] = type;
  closing[11] = '.';
  const std::string_view prefix(closing, kPrefixSize);

  for (;;) {
    // line_ holds an already matched closing prefix, and lf_from_ records how far its line was
    // searched for an LF, so a later call does not rescan.
    if (line_) {
      // A closing prefix at *line_: its line ends the packet if it ends in ".H3".
      const std::size_t p = *line_;
      const std::size_t q = buffer.find('\n', lf_from_);
      if (q == std::string_view::npos) {
        lf_from_ = size;
        return {};
      }
      // The length test keeps .H3 after the prefix instead of overlapping it; with the prefix at p
      // and the LF at p + 15, the three bytes after the prefix must be exactly .H3.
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
    // Too few bytes follow this LF to compare the prefix, so pos_ stays on it and a later call
    // with more data compares again.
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
  // A fresh finder each time, so every call searches the buffer from its start.
  return SegmentEndFinder().find(buffer);
}

}  // namespace vusk::packet
