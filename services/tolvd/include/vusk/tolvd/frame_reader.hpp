#pragma once
// FrameReader: cuts packets out of the bytes a serve peer sends. A packet
// is a mark line ("🖧: ..."), header lines, an empty line and as many data
// bytes as the last "Data-Length: " line announced. Header lines other
// than Data-Length are carried along unread; the packet check comes later.
//
// Bounds (limits.hpp), each failing the connection with its text:
//   a line over 2048 bytes, LF included      "header line too long"
//   more than 1024 header lines              "too many header lines"
//   announced data over kMaxFrameData bytes  "TOO_LARGE: data length {}
//                                             exceeds limit {kMaxFrameData}"
// Data is appended as it arrives, never allocated from the announcement.
// Other refusals: "invalid markline", "Data-Length not UTF-8", "invalid
// Data-Length", "missing Data-Length", and at end of stream inside a line
// or inside the data "connection closed". End of stream with nothing
// pending, or right after a complete header line, is a quiet end.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vusk::tolvd {

class FrameReader {
 public:
  enum class Kind { Packet, NeedMore, End, Error };
  struct Next {
    Kind kind = Kind::NeedMore;
    std::string bytes;  // the packet (Packet) or the refusal text (Error)
  };

  // Bytes received from the peer, in order.
  void append(std::string_view bytes);
  // The next packet from what was appended; `eof` says the peer has closed.
  // After End or Error the reader is spent.
  Next next(bool eof);
  // True once the packet being read has its mark line, header lines and
  // empty line, and only data is still to come.
  bool in_data() const { return stage_ == Stage::Data; }

 private:
  enum class Stage { Mark, Headers, Data };
  std::string_view pending() const { return std::string_view(buffer_).substr(pos_); }

  std::string buffer_;
  std::size_t pos_ = 0;  // bytes of buffer_ already taken
  Stage stage_ = Stage::Mark;
  std::string packet_;
  std::optional<std::uint64_t> data_length_;
  std::size_t header_lines_ = 0;
  std::uint64_t data_left_ = 0;
};

}  // namespace vusk::tolvd
