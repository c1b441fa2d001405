/*
 * Keeps chunk bytes appended end to end in an anonymous memory file, or in a string when
 * memfd_create failed, and reads each piece back by its offset and size. keep records the piece's
 * place before appending it. In file mode read fills the caller's buffer; in memory mode it
 * returns a view into the kept string.
 */
#include "vusk/cli/chunk_spool.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "vusk/common/fail.hpp"
#include "vusk/common/os_error.hpp"

namespace vusk::cli {

// An invalid descriptor here makes every later keep and read use the in-memory string.
ChunkSpool::ChunkSpool() : file_(::memfd_create("vusk-chunks", MFD_CLOEXEC)) {}

Result<ChunkSpool::Piece> ChunkSpool::keep(std::string_view bytes) {
  const Piece piece{end_, bytes.size()};
  if (!file_) {
    memory_ += bytes;
    end_ += bytes.size();
    return piece;
  }
  while (!bytes.empty()) {
    // pwrite may write less than asked, so end_ advances only by what was written and the loop
    // retries the rest at the new end.
    const ssize_t n = ::pwrite(file_.get(), bytes.data(), bytes.size(), static_cast<off_t>(end_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("failed to keep chunk bytes: {}", os_error_text(errno));
    }
    // A write of zero bytes would loop forever, so it is reported as out of space.
    if (n == 0) return fail("failed to keep chunk bytes: {}", os_error_text(ENOSPC));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    end_ += static_cast<std::uint64_t>(n);
  }
  return piece;
}

Result<std::string_view> ChunkSpool::read(const Piece& piece, std::string& buffer) const {
  if (!file_) return std::string_view(memory_).substr(static_cast<std::size_t>(piece.offset), piece.size);
  // The buffer only grows, so one buffer reused across reads ends up sized to the largest piece.
  if (buffer.size() < piece.size) buffer.resize(piece.size);
  std::size_t got = 0;
  while (got < piece.size) {
    const ssize_t n = ::pread(file_.get(), buffer.data() + got, piece.size - got,
                              static_cast<off_t>(piece.offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("failed to read kept chunk bytes: {}", os_error_text(errno));
    }
    // A piece lying past the file's end fails here instead of returning short data.
    if (n == 0) return fail("failed to read kept chunk bytes: {}", "unexpected end of file");
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(buffer.data(), piece.size);
}

}  // namespace vusk::cli
