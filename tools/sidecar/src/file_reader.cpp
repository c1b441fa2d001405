/*
 * Wraps a read-only descriptor and reads it front to back. read_piece merges short reads until the
 * piece is full or the file ends, and read_whole_file builds on it to cap what a caller can be
 * made to hold.
 */
#include "vusk/sidecar/file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "vusk/common/fail.hpp"
#include "vusk/common/os_error.hpp"

namespace vusk::sidecar {

Result<FileReader> FileReader::open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  return FileReader(std::move(fd));
}

Result<void> FileReader::read_piece(std::string& piece, std::size_t size) {
  // The buffer is sized to the request before reading and trimmed to what was read; on a read
  // error it is left empty.
  piece.resize(size);
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t n = ::read(fd_.get(), piece.data() + filled, size - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      piece.clear();
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  piece.resize(filled);
  return {};
}

Result<std::uint64_t> file_size(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::string> read_whole_file(const std::string& path, std::size_t limit) {
  VUSK_ASSIGN_OR_RETURN(FileReader file, FileReader::open(path));
  std::string all;
  std::string piece;
  for (;;) {
    // Each read asks for at most 1 MiB and never past one byte over the limit. With a 1 MiB limit
    // the first read takes 1 MiB, the next asks for 1 byte, and getting it fails.
    const std::size_t want = std::min<std::size_t>(std::size_t{1} << 20, limit + 1 - all.size());
    VUSK_TRY(file.read_piece(piece, want));
    if (piece.empty()) return all;
    all.append(piece);
    if (all.size() > limit) return fail(ErrorCode::TooLarge, "larger than {} bytes", limit);
  }
}

}  // namespace vusk::sidecar
