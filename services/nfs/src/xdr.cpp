/*
 * Big-endian XDR encoding and decoding. XdrWriter appends 32- and 64-bit words and length-prefixed
 * opaques padded to four bytes into a buffer. XdrReader decodes the same forms from a view and
 * leaves its position unmoved when a read fails.
 */
#include "vusk/nfs/xdr.hpp"

namespace vusk::nfs {

void XdrWriter::put_u32(std::uint32_t v) {
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  buf_.append(b, 4);
}

void XdrWriter::put_u64(std::uint64_t v) {
  put_u32(static_cast<std::uint32_t>(v >> 32));
  put_u32(static_cast<std::uint32_t>(v));
}

void XdrWriter::put_opaque(std::string_view bytes) {
  put_u32(static_cast<std::uint32_t>(bytes.size()));
  buf_.append(bytes);
  // Pads to the next multiple of four: 5 bytes take 3 zero bytes, 8 take none.
  buf_.append((4 - bytes.size() % 4) % 4, '\0');
}

bool XdrReader::get_u32(std::uint32_t& out) {
  if (remaining() < 4) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes_.data() + pos_);
  out = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
        std::uint32_t{p[3]};
  pos_ += 4;
  return true;
}

bool XdrReader::get_u64(std::uint64_t& out) {
  if (remaining() < 8) return false;
  std::uint32_t hi = 0, lo = 0;
  // Both reads succeed because eight bytes were checked to remain.
  get_u32(hi);
  get_u32(lo);
  out = (std::uint64_t{hi} << 32) | lo;
  return true;
}

bool XdrReader::get_opaque(std::string_view& out, XdrFail* why) {
  const std::size_t start = pos_;
  std::uint32_t n = 0;
  if (!get_u32(n)) {
    if (why) *why = XdrFail::TooShort;
    return false;
  }
  // Oversized lengths are refused before the buffer is checked, and the position goes back before
  // the length word so that a failed read consumes nothing.
  if (n > kMaxOpaque) {
    pos_ = start;
    if (why) *why = XdrFail::TooLarge;
    return false;
  }
  // Rounds up to a multiple of four, so n=5 gives 8. The view holds n bytes, but the position also
  // skips the padding.
  const std::size_t padded = (std::size_t{n} + 3) & ~std::size_t{3};
  if (remaining() < padded) {
    pos_ = start;
    if (why) *why = XdrFail::TooShort;
    return false;
  }
  out = bytes_.substr(pos_, n);
  pos_ += padded;
  return true;
}

bool XdrReader::skip(std::size_t n) {
  if (remaining() < n) return false;
  pos_ += n;
  return true;
}

}  // namespace vusk::nfs
