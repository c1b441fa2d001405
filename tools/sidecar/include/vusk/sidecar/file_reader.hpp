#pragma once
// Reads a file front to back in pieces of a caller-chosen size. Failures
// show the system's text, "<text> (os error <n>)".
#include <cstddef>
#include <cstdint>
#include <string>

#include "vusk/common/result.hpp"
#include "vusk/common/unique_fd.hpp"

namespace vusk::sidecar {

class FileReader {
 public:
  static Result<FileReader> open(const std::string& path);
  // Fills `piece` with up to `size` bytes (fewer only at the end of the
  // file); empty at the end.
  Result<void> read_piece(std::string& piece, std::size_t size);

 private:
  explicit FileReader(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The size of the file at `path`.
Result<std::uint64_t> file_size(const std::string& path);

// The whole file, when it holds at most `limit` bytes; a larger one (or an
// endless one, such as a device) fails with "larger than {limit} bytes"
// after reading no more than one byte past the limit.
Result<std::string> read_whole_file(const std::string& path, std::size_t limit);

}  // namespace vusk::sidecar
