/*
 * Spools bytes into an unnamed temporary file behind an in-memory write buffer. written_ counts
 * bytes on disk, pending_ holds bytes not yet written after them, and size_ counts both; replay
 * hands a sink the file's bytes in blocks and then the buffer, so the pieces come in append order.
 */
#include "vusk/packet/temp_file_spool.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "vusk/common/fail.hpp"
#include "vusk/common/os_error.hpp"

namespace vusk::packet {
namespace {

Result<void> write_all(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    // pwrite at an explicit offset leaves the file position unused; a short write loops on the
    // rest, and EINTR retries.
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("Cannot write temporary spool file: {}", os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<TempFileSpool>> TempFileSpool::create() {
  const char* dir = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  return create_in(dir != nullptr && *dir != '\0' ? dir : "/tmp");
}

Result<std::unique_ptr<TempFileSpool>> TempFileSpool::create_in(const std::string& directory) {
  // O_TMPFILE makes a file with no name in the directory, readable and writable only by the owner,
  // which goes away when its descriptor closes.
  int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Filesystems without unnamed files: a named one, removed at once.
    std::string path = directory + "/vusk-spool-XXXXXX";
    // mkostemp replaces the six Xs with a unique name in place.
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
      return fail("Cannot create temporary spool file in {}: {}", directory, os_error_text(errno));
    }
    if (::unlink(path.c_str()) != 0) {
      const int code = errno;
      ::close(fd);
      return fail("Cannot remove temporary spool file {}: {}", path, os_error_text(code));
    }
  }
  return std::unique_ptr<TempFileSpool>(new TempFileSpool(fd));
}

TempFileSpool::~TempFileSpool() { ::close(fd_); }

Result<void> TempFileSpool::flush() {
  if (pending_.empty()) return {};
  if (auto written = write_all(fd_, pending_, written_); !written) {
    // Drop a partial write so the file again holds exactly `written_` bytes.
    (void)::ftruncate(fd_, static_cast<off_t>(written_));
    return written;
  }
  written_ += pending_.size();
  pending_.clear();
  return {};
}

Result<void> TempFileSpool::append(std::string_view bytes) {
  // A piece that fits the buffer's free room is only buffered.
  if (pending_.size() + bytes.size() <= kWriteBuffer) {
    if (pending_.capacity() < kWriteBuffer) pending_.reserve(kWriteBuffer);
    pending_.append(bytes);
    size_ += bytes.size();
    return {};
  }
  VUSK_TRY(flush());
  // After the flush the buffer is empty: a piece at least a buffer long is written straight to the
  // file, a shorter one starts the new buffer. A failed flush or write leaves size_ unchanged.
  if (bytes.size() >= kWriteBuffer) {
    if (auto written = write_all(fd_, bytes, written_); !written) {
      (void)::ftruncate(fd_, static_cast<off_t>(written_));
      return written;
    }
    written_ += bytes.size();
  } else {
    pending_.append(bytes);
  }
  size_ += bytes.size();
  return {};
}

Result<void> TempFileSpool::replay(const Sink& sink) {
  if (written_ > 0) {
    std::string block(static_cast<std::size_t>(std::min<std::uint64_t>(written_, kReadBlock)), '\0');
    std::uint64_t offset = 0;
    while (offset < written_) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(written_ - offset, block.size()));
      const ssize_t n = ::pread(fd_, block.data(), want, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("Cannot read temporary spool file: {}", os_error_text(errno));
      }
      // A zero read means the file is shorter than written_ says.
      if (n == 0) return fail("Temporary spool file ended early");
      sink(std::string_view(block.data(), static_cast<std::size_t>(n)));
      offset += static_cast<std::uint64_t>(n);
    }
  }
  if (!pending_.empty()) sink(pending_);
  return {};
}

}  // namespace vusk::packet
