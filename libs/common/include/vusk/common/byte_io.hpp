#pragma once
// Byte streams: sources and sinks that modules are handed, so that they
// never touch a process's standard streams or files themselves and a test
// can run them in-process on strings.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vusk/common/os_error.hpp"
#include "vusk/common/result.hpp"
#include "vusk/common/unique_fd.hpp"

namespace vusk {

// A source of bytes.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to `size` bytes into `buffer`; 0 means the end of the input.
  virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
  // The bytes left to read when known in advance (a regular file), else
  // nothing. Only a hint for sizing: a file may change while it is read.
  virtual std::optional<std::uint64_t> size_left() const { return std::nullopt; }
};

// A sink of bytes.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes all of `bytes`, or fails.
  virtual Result<void> write(std::string_view bytes) = 0;
  // Writes all of `pieces`, in order, or fails.
  virtual Result<void> write_each(std::span<const std::string_view> pieces) {
    for (const std::string_view piece : pieces) VUSK_TRY(write(piece));
    return {};
  }
  virtual Result<void> flush() { return {}; }
};

// Reads a file descriptor: one it owns (and closes) or one it borrows.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  explicit FdReader(UniqueFd fd) : owned_(std::move(fd)), fd_(owned_.get()) {}

  Result<std::size_t> read(char* buffer, std::size_t size) override;
  // From fstat and the file position, for a regular file that occupies
  // blocks (not the pseudo files of /proc and /sys, whose sizes are made up).
  std::optional<std::uint64_t> size_left() const override;

 private:
  UniqueFd owned_;
  int fd_;
};

// Writes to a file descriptor without buffering; never closes it.
class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<void> write(std::string_view bytes) override;
  // As few writev calls as the system allows.
  Result<void> write_each(std::span<const std::string_view> pieces) override;

 private:
  int fd_;
};

// Opens a file for reading; fails with the operating system's error text.
Result<std::unique_ptr<ByteReader>> open_file_reader(const std::string& path);

// Reads `reader` to its end, but stops once it holds more than `limit`
// bytes: then `bytes` holds limit + 1 bytes and the rest stays unread, so
// memory stays bounded whatever the input. A known size_left sizes the
// buffer once.
struct BoundedRead {
  std::string bytes;
  bool over_limit = false;
};
Result<BoundedRead> read_up_to(ByteReader& reader, std::size_t limit);

// Reads from a string.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> read(char* buffer, std::size_t size) override;

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

// Collects everything written into a string.
class StringWriter final : public ByteWriter {
 public:
  Result<void> write(std::string_view bytes) override {
    text_.append(bytes);
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace vusk
