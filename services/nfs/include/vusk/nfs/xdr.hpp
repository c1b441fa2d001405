#pragma once
// XDR cursors: a writer that results are appended to and a reader over
// borrowed argument bytes. Every item is big-endian and a multiple of four
// bytes long.
//
// Limits: an opaque or string read is at most kMaxOpaque (1 MiB) bytes; the
// writer has none (callers only write what they have in memory).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vusk::nfs {

// The largest opaque the reader accepts; also the largest READ and WRITE.
inline constexpr std::uint32_t kMaxOpaque = 1048576;

class XdrWriter {
 public:
  XdrWriter() = default;
  explicit XdrWriter(std::size_t capacity) { buf_.reserve(capacity); }

  void put_u32(std::uint32_t v);
  void put_i32(std::int32_t v) { put_u32(static_cast<std::uint32_t>(v)); }
  void put_u64(std::uint64_t v);
  void put_bool(bool v) { put_u32(v ? 1 : 0); }
  // Length word, the bytes, zero fill to a multiple of four.
  void put_opaque(std::string_view bytes);
  void put_string(std::string_view text) { put_opaque(text); }
  // Bytes written as they are (fixed-length opaque of a multiple of four).
  void put_raw(std::string_view bytes) { buf_.append(bytes); }

  void reserve(std::size_t more) { buf_.reserve(buf_.size() + more); }
  std::size_t size() const { return buf_.size(); }
  const std::string& bytes() const { return buf_; }
  std::string take() { return std::move(buf_); }

 private:
  std::string buf_;
};

enum class XdrFail { TooShort, TooLarge };

class XdrReader {
 public:
  explicit XdrReader(std::string_view bytes, std::size_t pos = 0) : bytes_(bytes), pos_(pos) {}

  // Each returns false and leaves the position unchanged on failure.
  bool get_u32(std::uint32_t& out);
  bool get_u64(std::uint64_t& out);
  // Fails TooShort when the length word, the data or its fill does not fit,
  // TooLarge when the length exceeds kMaxOpaque (checked in that order:
  // length word, size limit, data).
  bool get_opaque(std::string_view& out, XdrFail* why = nullptr);
  // Skips `n` bytes when they are there.
  bool skip(std::size_t n);

  std::size_t position() const { return pos_; }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  std::string_view rest() const { return bytes_.substr(pos_); }

 private:
  std::string_view bytes_;
  std::size_t pos_;
};

}  // namespace vusk::nfs
