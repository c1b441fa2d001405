#include "vusk/nfs/nfs.hpp"

#include "vusk/common/utf8.hpp"
#include "vusk/nfs/mount.hpp"
#include "vusk/nfs/sattr.hpp"
#include "vusk/vsb3/blake3.hpp"

namespace vusk::nfs {

namespace {

constexpr std::uint32_t kAccessRead = 0x01;
constexpr std::uint32_t kAccessDirAllowed = 0x23;  // READ, LOOKUP, EXECUTE
constexpr std::uint32_t kAccessFileRw = 0x1d;      // READ, MODIFY, EXTEND, DELETE
constexpr std::uint32_t kUnstable = 0;
constexpr std::string_view kWriteVerifier("\0\0\0\0\0\0\0\0", 8);
constexpr std::string_view kZeroCookieVerifier("\0\0\0\0\0\0\0\0", 8);
constexpr std::uint32_t kReaddirDefaultCount = 4096;
constexpr std::uint32_t kReaddirplusDefaultMax = 32768;
constexpr std::size_t kBodyCapacity = 256;

// What follows the status of a failed reply.
enum class Tail { None, NoAttr, Wcc };

void write_tail(XdrWriter& w, Tail tail) {
  if (tail == Tail::NoAttr) encode_post_op_attr_none(w);
  if (tail == Tail::Wcc) encode_wcc_data_empty(w);
}

std::string failure(std::uint32_t status, Tail tail) {
  XdrWriter w(16);
  w.put_u32(status);
  write_tail(w, tail);
  return w.take();
}

std::string failure(const TreeError& e, Tail tail) { return failure(to_nfs_status(e), tail); }

// The handle argument: nothing when it is not a well-formed handle.
std::optional<Handle> read_handle(XdrReader& r) {
  std::string_view bytes;
  if (!r.get_opaque(bytes)) return std::nullopt;
  return handle_from_bytes(bytes);
}

bool read_name(XdrReader& r, std::string_view& name) {
  return r.get_opaque(name) && is_valid_utf8(name);
}

std::uint32_t u32_or(XdrReader& r, std::uint32_t fallback) {
  std::uint32_t v = fallback;
  r.get_u32(v);
  return v;
}

std::uint64_t u64_or(XdrReader& r, std::uint64_t fallback) {
  std::uint64_t v = fallback;
  r.get_u64(v);
  return v;
}

std::optional<Fattr3> optional_attrs(Tree& tree, std::string_view path, bool is_dir,
                                     std::uint64_t fileid) {
  auto attrs = tree.get_attrs(path, is_dir, fileid);
  if (!attrs) return std::nullopt;
  return *attrs;
}

void put_post_op(XdrWriter& w, const std::optional<Fattr3>& attrs) {
  if (attrs)
    encode_post_op_attr(w, *attrs);
  else
    encode_post_op_attr_none(w);
}

// A handle read and found in the table.
struct Resolved {
  Handle handle;
  HandleEntry entry;
};

// Reads and resolves the first argument; on failure `status` is BADHANDLE
// or STALE.
std::optional<Resolved> resolve(XdrReader& r, Tree& tree, std::uint32_t& status) {
  const auto handle = read_handle(r);
  if (!handle) {
    status = kNfs3ErrBadhandle;
    return std::nullopt;
  }
  auto entry = tree.handles().lookup(*handle);
  if (!entry) {
    status = kNfs3ErrStale;
    return std::nullopt;
  }
  return Resolved{*handle, std::move(*entry)};
}

std::string proc_getattr(XdrReader& r, Tree& tree) {
  std::uint32_t status = 0;
  const auto obj = resolve(r, tree, status);
  if (!obj) return failure(status, Tail::None);
  auto attrs = tree.get_attrs(obj->entry.path, obj->entry.is_dir, fileid_of(obj->handle));
  if (!attrs) return failure(attrs.error(), Tail::None);
  XdrWriter w(kBodyCapacity);
  w.put_u32(kNfs3Ok);
  attrs->encode(w);
  return w.take();
}

std::string lookup_reply(Tree& tree, const Handle& obj, std::string_view obj_path, bool obj_dir,
                         const std::optional<Fattr3>& dir_attrs) {
  XdrWriter w(kBodyCapacity);
  w.put_u32(kNfs3Ok);
  w.put_opaque(handle_bytes(obj));
  put_post_op(w, optional_attrs(tree, obj_path, obj_dir, fileid_of(obj)));
  put_post_op(w, dir_attrs);
  return w.take();
}

std::string proc_lookup(XdrReader& r, Tree& tree) {
  const auto handle = read_handle(r);
  if (!handle) return failure(kNfs3ErrBadhandle, Tail::NoAttr);
  std::string_view name;
  if (!read_name(r, name)) return failure(kNfs3ErrInval, Tail::NoAttr);
  const auto dir = tree.handles().lookup(*handle);
  if (!dir) return failure(kNfs3ErrStale, Tail::NoAttr);
  if (!dir->is_dir) return failure(kNfs3ErrNotdir, Tail::NoAttr);
  const auto dir_attrs = optional_attrs(tree, dir->path, true, fileid_of(*handle));
  if (name == ".") return lookup_reply(tree, *handle, dir->path, true, dir_attrs);
  if (name == "..") {
    // Never above the exported root.
    const std::string parent =
        dir->path == tree.handles().root() ? dir->path : parent_coordinate(dir->path);
    const Handle h = tree.handles().get_or_insert(parent, true);
    return lookup_reply(tree, h, parent, true, dir_attrs);
  }
  auto listing = tree.list_dir(dir->path);
  if (!listing) return failure(listing.error(), Tail::NoAttr);
  for (const DirEntry& e : *listing) {
    if (e.name != name) continue;
    const Handle h = tree.handles().get_or_insert(e.path, e.is_dir);
    return lookup_reply(tree, h, e.path, e.is_dir, dir_attrs);
  }
  XdrWriter w(kBodyCapacity);
  w.put_u32(kNfs3ErrNoent);
  put_post_op(w, dir_attrs);
  return w.take();
}

std::string proc_access(XdrReader& r, Tree& tree) {
  std::uint32_t status = 0;
  const auto obj = resolve(r, tree, status);
  if (!obj) return failure(status, Tail::NoAttr);
  const std::uint32_t asked = u32_or(r, 0);
  const std::uint32_t allowed =
      obj->entry.is_dir ? kAccessDirAllowed : (tree.writable() ? kAccessFileRw : kAccessRead);
  XdrWriter w(kBodyCapacity);
  w.put_u32(kNfs3Ok);
  put_post_op(w, optional_attrs(tree, obj->entry.path, obj->entry.is_dir, fileid_of(obj->handle)));
  w.put_u32(asked & allowed);
  return w.take();
}

std::string proc_read(XdrReader& r, Tree& tree) {
  std::uint32_t status = 0;
  const auto obj = resolve(r, tree, status);
  if (!obj) return failure(status, Tail::NoAttr);
  const std::uint64_t offset = u64_or(r, 0);
  // No reply carries more than the largest read FSINFO announces.
  const std::uint32_t count = std::min(u32_or(r, 0), kRtmax);
  if (obj->entry.is_dir) return failure(kNfs3ErrIsdir, Tail::NoAttr);
  auto data = tree.read_file(obj->handle, obj->entry.path, offset, count);
  if (!data) return failure(data.error(), Tail::NoAttr);
  auto attrs = tree.get_attrs(obj->entry.path, false, fileid_of(obj->handle));
  if (!attrs) return failure(attrs.error(), Tail::NoAttr);
  const std::uint64_t n = data->size();
  const bool eof = offset >= attrs->size || n >= attrs->size - offset;
  XdrWriter w(kBodyCapacity + data->size());
  w.put_u32(kNfs3Ok);
  encode_post_op_attr(w, *attrs);
  w.put_u32(static_cast<std::uint32_t>(n));
  w.put_bool(eof);
  w.put_opaque(*data);
  return w.take();
}

// Common start of READDIR and READDIRPLUS up to the verifier; on success
// the writer holds status, directory attributes and verifier.
struct DirListing {
  Resolved dir;
  std::uint64_t cookie = 0;
  std::vector<DirEntry> entries;
};

std::string readdir_common(XdrReader& r, Tree& tree, bool plus, DirListing& out,
                           std::uint32_t& count, std::uint32_t& maxcount, XdrWriter& w) {
  std::uint32_t status = 0;
  auto dir = resolve(r, tree, status);
  if (!dir) return failure(status, Tail::NoAttr);
  out.cookie = u64_or(r, 0);
  std::string_view verifier = kZeroCookieVerifier;
  if (r.remaining() >= 8) {
    verifier = r.rest().substr(0, 8);
    r.skip(8);
  }
  count = u32_or(r, kReaddirDefaultCount);
  if (plus) maxcount = u32_or(r, kReaddirplusDefaultMax);
  if (!dir->entry.is_dir) return failure(kNfs3ErrNotdir, Tail::NoAttr);
  auto listing = tree.list_dir(dir->entry.path);
  if (!listing) return failure(listing.error(), Tail::NoAttr);
  const std::string own = cookie_verifier(dir->entry.path);
  if (out.cookie != 0 && verifier != kZeroCookieVerifier && verifier != own)
    return failure(kNfs3ErrBadCookie, Tail::NoAttr);
  w.put_u32(kNfs3Ok);
  put_post_op(w, optional_attrs(tree, dir->entry.path, true, fileid_of(dir->handle)));
  w.put_raw(own);
  out.entries = std::move(*listing);
  out.dir = std::move(*dir);
  return {};
}

std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

std::string proc_readdir(XdrReader& r, Tree& tree, bool plus) {
  DirListing d;
  std::uint32_t count = 0, maxcount = 0;
  XdrWriter w(kBodyCapacity);
  if (std::string failed = readdir_common(r, tree, plus, d, count, maxcount, w); !failed.empty())
    return failed;
  std::uint64_t size = w.size() + 8;
  std::uint64_t dirsize = 0;
  bool all = true;
  std::uint64_t i = 0;
  for (const DirEntry& e : d.entries) {
    ++i;
    if (i <= d.cookie) continue;
    const std::size_t name_cost = padded(e.name.size());
    if (!plus) {
      size += 24 + name_cost;
      if (size > count) {
        all = false;
        break;
      }
      const Handle h = tree.handles().get_or_insert(e.path, e.is_dir);
      w.put_bool(true);
      w.put_u64(fileid_of(h));
      w.put_string(e.name);
      w.put_u64(i);
      continue;
    }
    // Registered before the budget tests: the entry that does not fit is
    // still known to this connection.
    const Handle h = tree.handles().get_or_insert(e.path, e.is_dir);
    const auto attrs = optional_attrs(tree, e.path, e.is_dir, fileid_of(h));
    dirsize += 20 + name_cost;
    size += name_cost + (attrs ? 152 : 68);
    if (dirsize > count || size > maxcount) {
      all = false;
      break;
    }
    w.put_bool(true);
    w.put_u64(fileid_of(h));
    w.put_string(e.name);
    w.put_u64(i);
    put_post_op(w, attrs);
    w.put_bool(true);
    w.put_opaque(handle_bytes(h));
  }
  w.put_bool(false);
  w.put_bool(all);
  return w.take();
}

std::string fs_head(XdrReader& r, Tree& tree, XdrWriter& w) {
  std::uint32_t status = 0;
  const auto obj = resolve(r, tree, status);
  if (!obj) return failure(status, Tail::NoAttr);
  w.put_u32(kNfs3Ok);
  put_post_op(w, optional_attrs(tree, obj->entry.path, obj->entry.is_dir, fileid_of(obj->handle)));
  return {};
}

std::string proc_fsstat(XdrReader& r, Tree& tree) {
  XdrWriter w(kBodyCapacity);
  if (std::string failed = fs_head(r, tree, w); !failed.empty()) return failed;
  w.put_u64(kMaxFileSize);         // tbytes
  w.put_u64(0);                    // fbytes
  w.put_u64(0);                    // abytes
  w.put_u64(std::uint64_t{1} << 32);  // tfiles
  w.put_u64(0);                    // ffiles
  w.put_u64(0);                    // afiles
  w.put_u32(0);                    // invarsec
  return w.take();
}

std::string proc_fsinfo(XdrReader& r, Tree& tree) {
  XdrWriter w(kBodyCapacity);
  if (std::string failed = fs_head(r, tree, w); !failed.empty()) return failed;
  w.put_u32(kRtmax);
  w.put_u32(kRtpref);
  w.put_u32(kRtmult);
  w.put_u32(kRtmax);   // wtmax
  w.put_u32(kRtpref);  // wtpref
  w.put_u32(kRtmult);  // wtmult
  w.put_u32(kDtpref);
  w.put_u64(kMaxFileSize);
  w.put_u32(0);  // time_delta: 1 ns
  w.put_u32(1);
  w.put_u32(8);  // FSF3_HOMOGENEOUS
  return w.take();
}

std::string proc_pathconf(XdrReader& r, Tree& tree) {
  XdrWriter w(kBodyCapacity);
  if (std::string failed = fs_head(r, tree, w); !failed.empty()) return failed;
  w.put_u32(1);    // linkmax
  w.put_u32(255);  // name_max
  w.put_bool(true);
  w.put_bool(true);
  w.put_bool(false);
  w.put_bool(true);
  return w.take();
}

std::string ok_wcc() {
  XdrWriter w(8);
  w.put_u32(kNfs3Ok);
  encode_wcc_data_empty(w);
  return w.take();
}

std::string proc_setattr(XdrReader& r, Tree& tree) {
  const auto handle = read_handle(r);
  if (!handle) return failure(kNfs3ErrBadhandle, Tail::Wcc);
  if (!tree.writable()) return failure(kNfs3ErrRofs, Tail::Wcc);
  const Sattr3 s = parse_sattr3(r);  // the guard is not read
  if (s.size) {
    if (auto done = tree.resize_file(*handle, *s.size); !done) return failure(done.error(), Tail::Wcc);
  }
  if (s.mode || s.uid || s.gid || s.mtime) {
    const AttrChange change{s.mode, s.uid, s.gid, s.mtime};
    if (auto done = tree.set_attrs(*handle, change); !done) return failure(done.error(), Tail::Wcc);
  }
  return ok_wcc();
}

std::string proc_write(XdrReader& r, Tree& tree) {
  const auto handle = read_handle(r);
  if (!handle) return failure(kNfs3ErrBadhandle, Tail::Wcc);
  if (!tree.writable()) return failure(kNfs3ErrRofs, Tail::Wcc);
  const std::uint64_t offset = u64_or(r, 0);
  std::uint32_t skipped = 0;
  r.get_u32(skipped);  // count: the data's own length decides
  r.get_u32(skipped);  // stable: every write is answered UNSTABLE
  std::string_view data;
  if (!r.get_opaque(data)) return failure(kNfs3ErrInval, Tail::Wcc);
  if (!tree.handles().lookup(*handle)) return failure(kNfs3ErrStale, Tail::Wcc);
  auto written = tree.write_file(*handle, offset, data);
  if (!written) return failure(written.error(), Tail::Wcc);
  XdrWriter w(40);
  w.put_u32(kNfs3Ok);
  encode_wcc_data_empty(w);
  w.put_u32(*written);
  w.put_u32(kUnstable);
  w.put_raw(kWriteVerifier);
  return w.take();
}

// Shared start of CREATE, MKDIR, REMOVE and RMDIR: handle form, write flag,
// name, table, directory kind.
struct DirOp {
  Resolved dir;
  std::string_view name;
};

std::optional<DirOp> dir_op_start(XdrReader& r, Tree& tree, std::uint32_t& status) {
  const auto handle = read_handle(r);
  if (!handle) {
    status = kNfs3ErrBadhandle;
    return std::nullopt;
  }
  if (!tree.writable()) {
    status = kNfs3ErrRofs;
    return std::nullopt;
  }
  DirOp op;
  if (!read_name(r, op.name)) {
    status = kNfs3ErrInval;
    return std::nullopt;
  }
  return DirOp{Resolved{*handle, {}}, op.name};
}

// Table and kind tests, after any further arguments were read.
bool dir_op_resolve(Tree& tree, DirOp& op, std::uint32_t& status) {
  auto entry = tree.handles().lookup(op.dir.handle);
  if (!entry) {
    status = kNfs3ErrStale;
    return false;
  }
  if (!entry->is_dir) {
    status = kNfs3ErrNotdir;
    return false;
  }
  op.dir.entry = std::move(*entry);
  return true;
}

std::string new_object_reply(Tree& tree, const Handle& h, std::string_view path, bool is_dir) {
  XdrWriter w(kBodyCapacity);
  w.put_u32(kNfs3Ok);
  w.put_bool(true);
  w.put_opaque(handle_bytes(h));
  put_post_op(w, optional_attrs(tree, path, is_dir, fileid_of(h)));
  encode_wcc_data_empty(w);
  return w.take();
}

std::string proc_create(XdrReader& r, Tree& tree) {
  std::uint32_t status = 0;
  auto op = dir_op_start(r, tree, status);
  if (!op) return failure(status, Tail::Wcc);
  std::uint32_t how = 0;
  const bool have_how = r.get_u32(how);
  if (!have_how || how == 0 || how == 1) parse_sattr3(r);  // attributes have no effect
  if (!dir_op_resolve(tree, *op, status)) return failure(status, Tail::Wcc);
  const CreateMode mode = how == 1   ? CreateMode::Guarded
                          : how == 2 ? CreateMode::Exclusive
                                     : CreateMode::Unchecked;
  auto created = tree.create_file(op->dir.entry.path, op->name, mode);
  if (!created) return failure(created.error(), Tail::Wcc);
  return new_object_reply(tree, *created, child_path(op->dir.entry.path, op->name), false);
}

std::string proc_mkdir(XdrReader& r, Tree& tree) {
  std::uint32_t status = 0;
  auto op = dir_op_start(r, tree, status);
  if (!op || !dir_op_resolve(tree, *op, status)) return failure(status, Tail::Wcc);
  const std::string path = child_path(op->dir.entry.path, op->name);
  const Handle h = tree.handles().get_or_insert(path, true);
  return new_object_reply(tree, h, path, true);
}

std::string proc_remove(XdrReader& r, Tree& tree) {
  std::uint32_t status = 0;
  auto op = dir_op_start(r, tree, status);
  if (!op || !dir_op_resolve(tree, *op, status)) return failure(status, Tail::Wcc);
  if (auto done = tree.remove_file(child_path(op->dir.entry.path, op->name)); !done)
    return failure(done.error(), Tail::Wcc);
  return ok_wcc();
}

std::string proc_rmdir(XdrReader& r, Tree& tree) {
  std::uint32_t status = 0;
  auto op = dir_op_start(r, tree, status);
  if (!op || !dir_op_resolve(tree, *op, status)) return failure(status, Tail::Wcc);
  tree.handles().remove_subtree(child_path(op->dir.entry.path, op->name));
  return ok_wcc();
}

std::string proc_commit(XdrReader& r, Tree& tree) {
  const auto handle = read_handle(r);
  if (!handle) return failure(kNfs3ErrBadhandle, Tail::Wcc);
  std::uint64_t offset = 0;
  std::uint32_t count = 0;
  r.get_u64(offset);  // the whole buffer is committed
  r.get_u32(count);
  if (!tree.writable()) return failure(kNfs3ErrRofs, Tail::Wcc);
  if (auto done = tree.commit_file(*handle); !done) return failure(done.error(), Tail::Wcc);
  XdrWriter w(20);
  w.put_u32(kNfs3Ok);
  encode_wcc_data_empty(w);
  w.put_raw(kWriteVerifier);
  return w.take();
}

std::string refused_link() {
  XdrWriter w(16);
  w.put_u32(kNfs3ErrRofs);
  encode_post_op_attr_none(w);
  encode_wcc_data_empty(w);
  return w.take();
}

std::string refused_rename() {
  XdrWriter w(20);
  w.put_u32(kNfs3ErrRofs);
  encode_wcc_data_empty(w);
  encode_wcc_data_empty(w);
  return w.take();
}

}  // namespace

std::string cookie_verifier(std::string_view dir_path) {
  const Bytes32 hash = vsb3::blake3_hash(dir_path);
  return std::string(reinterpret_cast<const char*>(hash.data()), 8);
}

std::optional<std::string> run_procedure(std::uint32_t proc, std::string_view args, Tree& tree) {
  XdrReader r(args);
  switch (proc) {
    case 0: return std::string();
    case 1: return proc_getattr(r, tree);
    case 2: return proc_setattr(r, tree);
    case 3: return proc_lookup(r, tree);
    case 4: return proc_access(r, tree);
    case 5: return failure(kNfs3ErrInval, Tail::NoAttr);  // no symbolic links
    case 6: return proc_read(r, tree);
    case 7: return proc_write(r, tree);
    case 8: return proc_create(r, tree);
    case 9: return proc_mkdir(r, tree);
    case 10:
    case 11: return failure(kNfs3ErrRofs, Tail::Wcc);
    case 12: return proc_remove(r, tree);
    case 13: return proc_rmdir(r, tree);
    case 14: return refused_rename();
    case 15: return refused_link();
    case 16: return proc_readdir(r, tree, false);
    case 17: return proc_readdir(r, tree, true);
    case 18: return proc_fsstat(r, tree);
    case 19: return proc_fsinfo(r, tree);
    case 20: return proc_pathconf(r, tree);
    case 21: return proc_commit(r, tree);
    default: return std::nullopt;
  }
}

std::string dispatch(std::uint32_t xid, std::uint32_t proc, std::string_view args, Tree& tree) {
  const auto body = run_procedure(proc, args, tree);
  if (!body) return proc_unavail_reply(xid);
  return build_accepted_reply(xid, *body);
}

std::string dispatch_rpc(const RpcCall& call, Tree& tree) {
  if (call.prog == kNfsProgram) {
    if (call.vers != 3) return prog_mismatch_reply(call.xid);
    return dispatch(call.xid, call.proc, call.args, tree);
  }
  if (call.prog == kMountProgram) {
    if (call.vers != 3) return prog_mismatch_reply(call.xid);
    return mount::dispatch(call.xid, call.proc, call.args, tree.handles().root());
  }
  return prog_unavail_reply(call.xid);
}

}  // namespace vusk::nfs
