// Fuzzes the argument readers of every NFS and MOUNT procedure over a small
// tree: no input fails the call itself, and every reply starts with a
// status word.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../services/nfs/tests/memory_tree.hpp"
#include "fuzz_check.hpp"
#include "vusk/nfs/mount.hpp"
#include "vusk/nfs/nfs.hpp"
#include "vusk/nfs/sattr.hpp"

using namespace vusk::nfs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t proc = data[0] % 23;
  const bool rw = (data[1] & 1) != 0;
  // Most inputs start with the root handle so the readers past it get work.
  std::string args;
  testing::MemoryTree tree("//", rw);
  tree.limit = 1 << 20;  // the real model's budget is a setting too
  tree.stored["//g/a/l/f"] = testing::MemoryFile{"content", {}, {}, {}, {}};
  if (data[1] & 2) {
    XdrWriter w;
    w.put_opaque(handle_bytes(tree.handles().root_handle()));
    args = w.take();
  }
  args.append(reinterpret_cast<const char*>(data + 2), size - 2);

  const auto body = run_procedure(proc, args, tree);
  FUZZ_CHECK(body.has_value() == (proc <= 21));
  if (body && proc != 0) FUZZ_CHECK(body->size() >= 4);
  const std::string mnt = mount::dispatch(1, proc % 7, args, "//");
  FUZZ_CHECK(mnt.size() >= 24);
  XdrReader r(args);
  (void)parse_sattr3(r);
  FUZZ_CHECK(r.position() <= args.size());
  return 0;
}
