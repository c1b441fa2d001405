/*
 * Writes one FUSE reply as a single writev of the out header plus up to two body parts, so the
 * kernel receives the whole message at once. The header length counts both parts, and empty parts
 * are left out of the vector.
 */
#include "vusk/fuse/reply.hpp"

#include <sys/uio.h>

#include <cerrno>

#include "vusk/common/fail.hpp"
#include "vusk/common/os_error.hpp"
#include "vusk/fuse/wire.hpp"

namespace vusk::fuse {

Result<void> write_reply(int fd, std::uint64_t unique, std::int32_t error, std::string_view first,
                         std::string_view second) {
  const abi::OutHeader header = out_header(unique, error, first.size() + second.size());
  iovec parts[3];
  int count = 0;
  parts[count++] = {const_cast<abi::OutHeader*>(&header), sizeof header};
  if (!first.empty()) parts[count++] = {const_cast<char*>(first.data()), first.size()};
  if (!second.empty()) parts[count++] = {const_cast<char*>(second.data()), second.size()};
  ssize_t n;
  do {
    n = ::writev(fd, parts, count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(os_error_text(errno));
  return {};
}

Result<void> reply_enosys(int fd, std::uint64_t unique) { return reply_error(fd, unique, ENOSYS); }

}  // namespace vusk::fuse
