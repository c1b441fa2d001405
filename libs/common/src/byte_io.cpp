#include "vusk/common/byte_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"

namespace vusk {
namespace {

// Read granule of read_up_to.
constexpr std::size_t kReadPiece = 64 * 1024;

// Waits until a non-blocking descriptor is ready; standard streams handed
// down by a parent may be non-blocking.
void wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<std::size_t> FdReader::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(fd_, POLLIN);
      continue;
    }
    return fail(os_error_text(errno));
  }
}

Result<void> FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(fd_, POLLOUT);
      continue;
    }
    return fail(os_error_text(errno));
  }
  return {};
}

Result<std::unique_ptr<ByteReader>> open_file_reader(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  return std::unique_ptr<ByteReader>(std::make_unique<FdReader>(std::move(fd)));
}

Result<BoundedRead> read_up_to(ByteReader& reader, std::size_t limit) {
  BoundedRead result;
  std::string& bytes = result.bytes;
  for (;;) {
    // Never ask for more than one byte past the limit.
    const std::size_t want = std::min(kReadPiece, limit + 1 - bytes.size());
    const std::size_t at = bytes.size();
    bytes.resize(at + want);
    auto got = reader.read(bytes.data() + at, want);
    if (!got) return Unexpected(std::move(got).error());
    bytes.resize(at + *got);
    if (*got == 0) return result;
    if (bytes.size() > limit) {
      result.over_limit = true;
      return result;
    }
  }
}

Result<std::size_t> StringReader::read(char* buffer, std::size_t size) {
  const std::size_t n = std::min(size, bytes_.size() - pos_);
  std::memcpy(buffer, bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

}  // namespace vusk
