#include "vusk/vuskd/repository/packet_body.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "vusk/common/fail.hpp"
#include "vusk/common/os_error.hpp"

namespace vusk::vuskd::repository {

Result<std::string> packet_body_bytes(PacketBody body) {
  if (!body.held && !body.file) return std::move(body.head);
  std::string out;
  out.reserve(static_cast<std::size_t>(body.size()));
  out.append(body.head);
  out.append(body.held_bytes());
  if (!body.file) return out;
  // Appending from a small buffer fills the result without zeroing it
  // first; the buffer stays in cache.
  constexpr std::size_t kPiece = 256 << 10;
  const std::unique_ptr<char[]> piece = PacketBody::uninitialised(kPiece);
  std::uint64_t got = 0;
  while (got < body.file_size) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, body.file_size - got));
    const ssize_t n = ::pread(body.file.get(), piece.get(), want, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read {}: {}", body.file_path, os_error_text(errno));
    if (n == 0) return fail("read {}: file shrank", body.file_path);
    out.append(piece.get(), static_cast<std::size_t>(n));
    got += static_cast<std::uint64_t>(n);
  }
  return out;
}

}  // namespace vusk::vuskd::repository
