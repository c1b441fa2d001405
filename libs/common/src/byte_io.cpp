#include "vusk/common/byte_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <vector>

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

// Fresh memory costs a page fault per 4 KiB page at its first touch, and
// faults are slow on virtual machines: a large buffer asks for huge pages
// before anything touches it. Only a hint; nothing changes if refused.
void prefer_huge_pages(const std::string& bytes) {
  constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
  if (bytes.capacity() < 2 * kHuge) return;
  const auto data = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t begin = (data + bytes.size() + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (data + bytes.capacity()) & ~(kHuge - 1);
  if (begin < end) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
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

std::optional<std::uint64_t> FdReader::size_left() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Files of /proc and /sys claim 0 or 4096 bytes whatever they hold; they
  // occupy no blocks. (A file without blocks only loses the hint.)
  if (st.st_size == 0 || st.st_blocks == 0) return std::nullopt;
  const off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0 || at > st.st_size) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size - at);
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

Result<void> FdWriter::write_each(std::span<const std::string_view> pieces) {
  std::vector<iovec> batch;
  batch.reserve(std::min<std::size_t>(pieces.size(), IOV_MAX));
  while (!pieces.empty()) {
    batch.clear();
    for (const std::string_view piece : pieces.first(std::min<std::size_t>(pieces.size(), IOV_MAX))) {
      batch.push_back({const_cast<char*>(piece.data()), piece.size()});
    }
    pieces = pieces.subspan(batch.size());
    // A short write leaves the rest of the batch where it stopped.
    std::span<iovec> left(batch);
    while (!left.empty()) {
      const ssize_t n = ::writev(fd_, left.data(), static_cast<int>(left.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          wait_ready(fd_, POLLOUT);
          continue;
        }
        return fail(os_error_text(errno));
      }
      auto done = static_cast<std::size_t>(n);
      while (!left.empty() && done >= left.front().iov_len) {
        done -= left.front().iov_len;
        left = left.subspan(1);
      }
      if (done > 0) {
        left.front().iov_base = static_cast<char*>(left.front().iov_base) + done;
        left.front().iov_len -= done;
      }
    }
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
  // One byte more than the file holds shows its end without growing.
  const std::optional<std::uint64_t> left = reader.size_left();
  if (left) {
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*left, limit)) + 1);
    prefer_huge_pages(bytes);
  }
  for (;;) {
    // Fill what was sized before growing; never ask for more than one byte
    // past the limit.
    const std::size_t room = bytes.capacity() - bytes.size();
    const std::size_t piece = left && room > 0 ? room : std::max(kReadPiece, room);
    const std::size_t want = std::min(piece, limit + 1 - bytes.size());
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
