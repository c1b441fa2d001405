// Fuzzes the FUSE request handlers with whatever a device read could hold:
// a run of requests (each a 2-byte little-endian length and its bytes) on
// one small tree, read-write when the first byte is odd. No request may
// read past its bytes, crash, or grow memory without bound.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fake_tree.hpp"
#include "vusk/fuse/ops.hpp"

namespace {

using namespace vusk::fuse;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (size < 1) return 0;
  testing::FakeTree tree((data[0] & 1) != 0);
  tree.buffer_limit = 1 << 20;
  tree.files["//g/a/file"] = {"hello", {}, {}};
  tree.files["//g/a/sub/deep"] = {"x", {}, {}};
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (rest.size() >= 2) {
    const std::size_t len = static_cast<std::uint8_t>(rest[0]) |
                            (static_cast<std::size_t>(static_cast<std::uint8_t>(rest[1])) << 8);
    rest.remove_prefix(2);
    const std::string_view bytes = rest.substr(0, len);
    rest.remove_prefix(bytes.size());
    // A copy of exactly the bytes read, so ASan sees any read past them.
    const std::string copy(bytes);
    auto request = parse_request(copy);
    if (!request) continue;
    (void)dispatch(*request, sink, tree);
  }
  return 0;
}
