/*
 * Answers MOUNT protocol version 3 calls for the export. MNT accepts an empty path, "/" or the
 * root itself and returns the root directory's handle with the auth flavors offered. EXPORT lists
 * a single "/" entry, and DUMP returns an empty list. NULL, UMNT and UMNTALL reply with an empty
 * body, and any other procedure gets PROC_UNAVAIL.
 */
#include "vusk/nfs/mount.hpp"

#include "vusk/common/debug_text.hpp"
#include "vusk/common/log.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/nfs/handle.hpp"
#include "vusk/nfs/rpc.hpp"
#include "vusk/nfs/xdr.hpp"

namespace vusk::nfs::mount {

namespace {

enum Proc : std::uint32_t { Null = 0, Mnt = 1, Dump = 2, Umnt = 3, UmntAll = 4, Export = 5 };

void mnt(XdrWriter& w, std::string_view args, std::string_view root) {
  static const auto log = vusk::log::get("vusk_nfs::mount");
  XdrReader r(args);
  std::string_view path;
  // An unreadable or non-UTF-8 path is answered NOENT before anything is logged.
  if (!r.get_opaque(path) || !is_valid_utf8(path)) {
    w.put_u32(kMnt3ErrNoent);
    return;
  }
  vusk::log::info(*log, "MOUNT MNT: dirpath={}", debug_quoted(path));
  // Any path other than these three is refused as NOENT.
  if (!path.empty() && path != "/" && path != root) {
    w.put_u32(kMnt3ErrNoent);
    return;
  }
  w.put_u32(kMnt3Ok);
  w.put_opaque(handle_bytes(make_handle(root, root, true)));
  // Length of the auth flavor list that follows: two entries.
  w.put_u32(2);
  w.put_u32(0);  // AUTH_NONE
  w.put_u32(1);  // AUTH_SYS
}

}  // namespace

std::string dispatch(std::uint32_t xid, std::uint32_t proc, std::string_view args,
                     std::string_view root) {
  XdrWriter w(64);
  switch (proc) {
    case Null:
    case Umnt:
    case UmntAll:
      break;
    case Mnt:
      mnt(w, args, root);
      break;
    case Dump:
      // An empty mount list: no first entry follows.
      w.put_bool(false);
      break;
    case Export:
      // One export entry for "/", then false for no groups and false for the end of the list.
      w.put_bool(true);
      w.put_string("/");
      w.put_bool(false);
      w.put_bool(false);
      break;
    default:
      return proc_unavail_reply(xid);
  }
  return build_accepted_reply(xid, w.bytes());
}

}  // namespace vusk::nfs::mount
