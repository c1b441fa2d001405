// MOUNT v3: the one export and the root handle.

#include <gtest/gtest.h>

#include "rpc_bytes.hpp"
#include "vusk/nfs/handle.hpp"
#include "vusk/nfs/mount.hpp"
#include "vusk/nfs/rpc.hpp"

namespace vusk::nfs {
namespace {

using testing::be32;

// An XDR string: a length word, then the bytes padded to a multiple of four.
std::string path_arg(std::string_view p) {
  XdrWriter w;
  w.put_string(p);
  return w.take();
}

// Drops the 24-byte accepted-reply header, leaving the procedure's results.
std::string body_of(const std::string& reply) { return reply.substr(24); }

TEST(NfsMount, Mnt) {
  const std::string root = "//g/a/l";
  // Status 0, the length 32 and the root handle, then a count of 2 and the words 0 and 1: 4 + 4 +
  // 32 + 12 = 52 bytes.
  const std::string ok = be32(0) + be32(32) + std::string(handle_bytes(make_handle(root, root, true))) +
                         be32(2) + be32(0) + be32(1);
  ASSERT_EQ(ok.size(), 52u);
  struct Case {
    const char* name;
    std::string args;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"slash", path_arg("/"), true},
      {"empty", path_arg(""), true},
      {"root text", path_arg(root), true},
      {"root with a slash", path_arg(root + "/"), false},
      {"other path", path_arg("/data"), false},
      {"not utf-8", path_arg("\xff\xfe"), false},
      {"no argument", "", false},
      {"cut short", be32(8) + "ab", false},
  };
  for (const auto& c : cases) {
    // Procedure 1 with xid 3: every case, accepted or not, gets the same accepted-reply header,
    // and a refusal differs only in its body, the single word 2.
    const std::string reply = mount::dispatch(3, 1, c.args, root);
    EXPECT_EQ(reply.substr(0, 24), build_accepted_reply(3, "")) << c.name;
    EXPECT_EQ(body_of(reply), c.accepted ? ok : be32(2)) << c.name;
  }
}

TEST(NfsMount, SlashAndDoubleSlashGiveTheSameRootHandle) {
  // With root "//", "/" and "//" give the same reply, byte for byte.
  EXPECT_EQ(mount::dispatch(1, 1, path_arg("/"), "//"), mount::dispatch(1, 1, path_arg("//"), "//"));
}

TEST(NfsMount, OtherProcedures) {
  EXPECT_EQ(body_of(mount::dispatch(1, 0, "", "//")), "");
  EXPECT_EQ(body_of(mount::dispatch(1, 2, "", "//")), be32(0));
  EXPECT_EQ(body_of(mount::dispatch(1, 3, "junk", "//")), "");
  EXPECT_EQ(body_of(mount::dispatch(1, 4, "", "//")), "");
  // Procedure 5 lists one export, "/", padded to four bytes.
  EXPECT_EQ(body_of(mount::dispatch(1, 5, "", "//")),
            be32(1) + be32(1) + "/" + std::string(3, '\0') + be32(0) + be32(0));
  EXPECT_EQ(mount::dispatch(1, 6, "", "//"), proc_unavail_reply(1));
}

}  // namespace
}  // namespace vusk::nfs
