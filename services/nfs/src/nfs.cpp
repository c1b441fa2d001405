/*
 * Serves the NFSv3 procedures over a VuskTree. Each procedure reads its arguments with an
 * XdrReader, resolves handles through the tree's handle table, calls the tree, and writes the
 * reply body into one XdrWriter. On failure a procedure writes the status plus a fixed tail (none,
 * absent attributes, or empty wcc_data) that matches the shape of its reply. dispatch puts the
 * accepted RPC header ahead of the body, and dispatch_rpc routes each call by program and version
 * to the NFS procedures here or to the MOUNT handler.
 */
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
// WRITE and COMMIT both return this same constant verifier, so a client sees no change in it
// between them.
constexpr std::string_view kWriteVerifier("\0\0\0\0\0\0\0\0", 8);
// Assumed when fewer than eight verifier bytes arrive. A verifier equal to it passes the cookie
// check.
constexpr std::string_view kZeroCookieVerifier("\0\0\0\0\0\0\0\0", 8);
// Used when READDIR's count word is missing; kReaddirplusDefaultMax plays the same part for
// READDIRPLUS maxcount.
constexpr std::uint32_t kReaddirDefaultCount = 4096;
constexpr std::uint32_t kReaddirplusDefaultMax = 32768;
constexpr std::size_t kBodyCapacity = 256;

// What follows the status of a failed reply.
enum class Tail { None, NoAttr, Wcc };

// Tail::None adds nothing after the status.
void write_tail(XdrWriter& w, Tail tail) {
  if (tail == Tail::NoAttr) encode_post_op_attr_none(w);
  if (tail == Tail::Wcc) encode_wcc_data_empty(w);
}

void failure(XdrWriter& w, std::uint32_t status, Tail tail) {
  w.put_u32(status);
  write_tail(w, tail);
}

void failure(XdrWriter& w, const TreeError& e, Tail tail) { failure(w, to_nfs_status(e), tail); }

// The handle argument: nothing when it is not a well-formed handle.
std::optional<Handle> read_handle(XdrReader& r) {
  std::string_view bytes;
  if (!r.get_opaque(bytes)) return std::nullopt;
  return handle_from_bytes(bytes);
}

// A name that can't be read or isn't valid UTF-8 is refused.
bool read_name(XdrReader& r, std::string_view& name) {
  return r.get_opaque(name) && is_valid_utf8(name);
}

// A missing trailing word never fails a procedure. v starts as `fallback` and is returned as
// get_u32 leaves it.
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

// Any failure collapses into "no attributes", for replies where attributes are optional.
std::optional<Fattr3> optional_attrs(VuskTree& tree, std::string_view path, bool is_dir,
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
std::optional<Resolved> resolve(XdrReader& r, VuskTree& tree, std::uint32_t& status) {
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

// GETATTR has no optional tail, so a failure is the status alone.
void proc_getattr(XdrReader& r, VuskTree& tree, XdrWriter& w) {
  std::uint32_t status = 0;
  const auto obj = resolve(r, tree, status);
  if (!obj) return failure(w, status, Tail::None);
  auto attrs = tree.get_attrs(obj->entry.path, obj->entry.is_dir, fileid_of(obj->handle));
  if (!attrs) return failure(w, attrs.error(), Tail::None);
  w.put_u32(kNfs3Ok);
  attrs->encode(w);
}

// The object's attributes are fetched fresh. If they can't be read they are sent as absent instead
// of failing the lookup.
void lookup_reply(XdrWriter& w, VuskTree& tree, const Handle& obj, std::string_view obj_path,
                  bool obj_dir, const std::optional<Fattr3>& dir_attrs) {
  w.put_u32(kNfs3Ok);
  w.put_opaque(handle_bytes(obj));
  put_post_op(w, optional_attrs(tree, obj_path, obj_dir, fileid_of(obj)));
  put_post_op(w, dir_attrs);
}

// The checks run in this order: BADHANDLE, then INVAL for the name, then STALE, then NOTDIR. Both
// arguments are read before the table is consulted.
void proc_lookup(XdrReader& r, VuskTree& tree, XdrWriter& w) {
  const auto handle = read_handle(r);
  if (!handle) return failure(w, kNfs3ErrBadhandle, Tail::NoAttr);
  std::string_view name;
  if (!read_name(r, name)) return failure(w, kNfs3ErrInval, Tail::NoAttr);
  const auto dir = tree.handles().lookup(*handle);
  if (!dir) return failure(w, kNfs3ErrStale, Tail::NoAttr);
  if (!dir->is_dir) return failure(w, kNfs3ErrNotdir, Tail::NoAttr);
  const auto dir_attrs = optional_attrs(tree, dir->path, true, fileid_of(*handle));
  if (name == ".") return lookup_reply(w, tree, *handle, dir->path, true, dir_attrs);
  // Example: the parent of "//a/b" is "//a", and the parent of "//a" is "//".
  if (name == "..") {
    // Never above the exported root.
    const std::string parent =
        dir->path == tree.handles().root() ? dir->path : parent_coordinate(dir->path);
    const Handle h = tree.handles().get_or_insert(parent, true);
    return lookup_reply(w, tree, h, parent, true, dir_attrs);
  }
  // A linear search through the merged listing. A match is registered in the table, so the handle
  // returned will resolve later.
  auto listing = tree.list_dir(dir->path);
  if (!listing) return failure(w, listing.error(), Tail::NoAttr);
  for (const DirEntry& e : *listing) {
    if (e.name != name) continue;
    const Handle h = tree.handles().get_or_insert(e.path, e.is_dir);
    return lookup_reply(w, tree, h, e.path, e.is_dir, dir_attrs);
  }
  // A NOENT reply still carries the directory's attributes.
  w.put_u32(kNfs3ErrNoent);
  put_post_op(w, dir_attrs);
}

void proc_access(XdrReader& r, VuskTree& tree, XdrWriter& w) {
  std::uint32_t status = 0;
  const auto obj = resolve(r, tree, status);
  if (!obj) return failure(w, status, Tail::NoAttr);
  // A missing access word reads as 0, so the reply grants nothing.
  const std::uint32_t asked = u32_or(r, 0);
  // The grant is the bitwise AND of the asked and allowed bits. For a directory, asked 0x3f gives
  // 0x23. For a file on a read-only export, asked 0x1f gives 0x01.
  const std::uint32_t allowed =
      obj->entry.is_dir ? kAccessDirAllowed : (tree.writable() ? kAccessFileRw : kAccessRead);
  w.put_u32(kNfs3Ok);
  put_post_op(w, optional_attrs(tree, obj->entry.path, obj->entry.is_dir, fileid_of(obj->handle)));
  w.put_u32(asked & allowed);
}

void proc_read(XdrReader& r, VuskTree& tree, XdrWriter& w) {
  std::uint32_t status = 0;
  const auto obj = resolve(r, tree, status);
  if (!obj) return failure(w, status, Tail::NoAttr);
  const std::uint64_t offset = u64_or(r, 0);
  // No reply carries more than the largest read FSINFO announces.
  const std::uint32_t count = std::min(u32_or(r, 0), kRtmax);
  // The directory check comes only after every argument has been read.
  if (obj->entry.is_dir) return failure(w, kNfs3ErrIsdir, Tail::NoAttr);
  auto data = tree.read_file(obj->handle, obj->entry.path, offset, count);
  if (!data) return failure(w, data.error(), Tail::NoAttr);
  auto attrs = tree.get_attrs(obj->entry.path, false, fileid_of(obj->handle));
  if (!attrs) return failure(w, attrs.error(), Tail::NoAttr);
  const std::uint64_t n = data->size();
  // With size 10 and offset 4, six bytes read gives eof; five bytes does not. An offset at or past
  // the end always reports eof.
  const bool eof = offset >= attrs->size || n >= attrs->size - offset;
  // Reserves room for the status and attributes flag, the attributes, the count, eof and length
  // words, the data, and up to three fill bytes. This avoids growing the buffer while the data is
  // appended.
  w.reserve(4 + 4 + kFattr3Size + 12 + data->size() + 3);
  w.put_u32(kNfs3Ok);
  encode_post_op_attr(w, *attrs);
  w.put_u32(static_cast<std::uint32_t>(n));
  w.put_bool(eof);
  w.put_opaque(*data);
}

// Common start of READDIR and READDIRPLUS up to the verifier; on success
// the writer holds status, directory attributes and verifier.
struct DirListing {
  Resolved dir;
  std::uint64_t cookie = 0;
  std::vector<DirEntry> entries;
};

// False when a failure reply was written instead.
bool readdir_common(XdrReader& r, VuskTree& tree, bool plus, DirListing& out, std::uint32_t& count,
                    std::uint32_t& maxcount, XdrWriter& w) {
  std::uint32_t status = 0;
  auto dir = resolve(r, tree, status);
  if (!dir) {
    failure(w, status, Tail::NoAttr);
    return false;
  }
  out.cookie = u64_or(r, 0);
  std::string_view verifier = kZeroCookieVerifier;
  // The verifier is a fixed eight bytes taken raw from the arguments. If fewer remain, the zero
  // verifier is used and nothing is skipped.
  if (r.remaining() >= 8) {
    verifier = r.rest().substr(0, 8);
    r.skip(8);
  }
  count = u32_or(r, kReaddirDefaultCount);
  if (plus) maxcount = u32_or(r, kReaddirplusDefaultMax);
  // NOTDIR is decided only after all arguments are read.
  if (!dir->entry.is_dir) {
    failure(w, kNfs3ErrNotdir, Tail::NoAttr);
    return false;
  }
  auto listing = tree.list_dir(dir->entry.path);
  if (!listing) {
    failure(w, listing.error(), Tail::NoAttr);
    return false;
  }
  const std::string own = cookie_verifier(dir->entry.path);
  // A cookie of 0 always starts afresh. Otherwise a zero verifier, or this directory's own
  // verifier, is accepted. The verifier depends only on the path, so a change in the directory's
  // contents does not invalidate old cookies.
  if (out.cookie != 0 && verifier != kZeroCookieVerifier && verifier != own)
    {
    failure(w, kNfs3ErrBadCookie, Tail::NoAttr);
    return false;
  }
  w.put_u32(kNfs3Ok);
  put_post_op(w, optional_attrs(tree, dir->entry.path, true, fileid_of(dir->handle)));
  // This directory's own verifier is always sent back, whatever the client sent.
  w.put_raw(own);
  out.entries = std::move(*listing);
  out.dir = std::move(*dir);
  return true;
}

// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
std::size_t padded(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

void proc_readdir(XdrReader& r, VuskTree& tree, bool plus, XdrWriter& w) {
  DirListing d;
  std::uint32_t count = 0, maxcount = 0;
  const std::size_t body_start = w.size();
  if (!readdir_common(r, tree, plus, d, count, maxcount, w)) return;
  // The budget starts with the bytes already written for this reply, plus 8 for the two closing
  // words written after the loop.
  std::uint64_t size = w.size() - body_start + 8;
  std::uint64_t dirsize = 0;
  bool all = true;
  // A cookie is the 1-based position of an entry in the listing, so cookie 2 resumes at the third
  // entry. This relies on list_dir giving a stable order.
  std::uint64_t i = 0;
  for (const DirEntry& e : d.entries) {
    ++i;
    if (i <= d.cookie) continue;
    const std::size_t name_cost = padded(e.name.size());
    if (!plus) {
      size += 24 + name_cost;
      // The first entry that does not fit ends the reply with eof false. Entries already written
      // stay in the reply.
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
    // dirsize counts entry cost against count, and size counts the whole reply against maxcount.
    // Entries with attributes are charged more than those without.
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
  // Ends the entry list, then eof: true only when no entry was cut off.
  w.put_bool(false);
  w.put_bool(all);
}

// False when a failure reply was written instead.
bool fs_head(XdrReader& r, VuskTree& tree, XdrWriter& w) {
  std::uint32_t status = 0;
  const auto obj = resolve(r, tree, status);
  if (!obj) {
    failure(w, status, Tail::NoAttr);
    return false;
  }
  w.put_u32(kNfs3Ok);
  put_post_op(w, optional_attrs(tree, obj->entry.path, obj->entry.is_dir, fileid_of(obj->handle)));
  return true;
}

// Reports kMaxFileSize as the total, with zero free and zero available bytes and files.
void proc_fsstat(XdrReader& r, VuskTree& tree, XdrWriter& w) {
  if (!fs_head(r, tree, w)) return;
  w.put_u64(kMaxFileSize);         // tbytes
  w.put_u64(0);                    // fbytes
  w.put_u64(0);                    // abytes
  w.put_u64(std::uint64_t{1} << 32);  // tfiles
  w.put_u64(0);                    // ffiles
  w.put_u64(0);                    // afiles
  w.put_u32(0);                    // invarsec
}

// Read and write limits use the same three constants, so they match.
void proc_fsinfo(XdrReader& r, VuskTree& tree, XdrWriter& w) {
  if (!fs_head(r, tree, w)) return;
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
}

void proc_pathconf(XdrReader& r, VuskTree& tree, XdrWriter& w) {
  if (!fs_head(r, tree, w)) return;
  // One link per object, and names of up to 255 bytes.
  w.put_u32(1);    // linkmax
  w.put_u32(255);  // name_max
  // In order: no_trunc true, chown_restricted true, case_insensitive false, case_preserving true.
  w.put_bool(true);
  w.put_bool(true);
  w.put_bool(false);
  w.put_bool(true);
}

void ok_wcc(XdrWriter& w) {
  w.put_u32(kNfs3Ok);
  encode_wcc_data_empty(w);
}

// Size is applied before the other fields. A failed resize stops before any other field is
// changed. If set_attrs then fails, the new size stays in place.
void proc_setattr(XdrReader& r, VuskTree& tree, XdrWriter& w) {
  const auto handle = read_handle(r);
  if (!handle) return failure(w, kNfs3ErrBadhandle, Tail::Wcc);
  if (!tree.writable()) return failure(w, kNfs3ErrRofs, Tail::Wcc);
  const Sattr3 s = parse_sattr3(r);  // the guard is not read
  if (s.size) {
    if (auto done = tree.resize_file(*handle, *s.size); !done) return failure(w, done.error(), Tail::Wcc);
  }
  if (s.mode || s.uid || s.gid || s.mtime) {
    const AttrChange change{s.mode, s.uid, s.gid, s.mtime};
    if (auto done = tree.set_attrs(*handle, change); !done) return failure(w, done.error(), Tail::Wcc);
  }
  return ok_wcc(w);
}

void proc_write(XdrReader& r, VuskTree& tree, XdrWriter& w) {
  const auto handle = read_handle(r);
  if (!handle) return failure(w, kNfs3ErrBadhandle, Tail::Wcc);
  if (!tree.writable()) return failure(w, kNfs3ErrRofs, Tail::Wcc);
  const std::uint64_t offset = u64_or(r, 0);
  std::uint32_t skipped = 0;
  // Both words are read only to move past them. The same variable takes both values.
  r.get_u32(skipped);  // count: the data's own length decides
  r.get_u32(skipped);  // stable: every write is answered UNSTABLE
  std::string_view data;
  // A missing, cut-off or over-kMaxOpaque data field is answered INVAL.
  if (!r.get_opaque(data)) return failure(w, kNfs3ErrInval, Tail::Wcc);
  // Checked here so that an unknown handle is answered STALE before the tree is asked to write.
  if (!tree.handles().lookup(*handle)) return failure(w, kNfs3ErrStale, Tail::Wcc);
  auto written = tree.write_file(*handle, offset, data);
  if (!written) return failure(w, written.error(), Tail::Wcc);
  w.put_u32(kNfs3Ok);
  encode_wcc_data_empty(w);
  w.put_u32(*written);
  w.put_u32(kUnstable);
  w.put_raw(kWriteVerifier);
}

// Shared start of CREATE, MKDIR, REMOVE and RMDIR: handle form, write flag,
// name, table, directory kind.
struct DirOp {
  Resolved dir;
  std::string_view name;
};

// The checks run in this order: BADHANDLE, then ROFS, then INVAL for the name. The directory entry
// is left empty here; dir_op_resolve fills it in later.
std::optional<DirOp> dir_op_start(XdrReader& r, VuskTree& tree, std::uint32_t& status) {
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
bool dir_op_resolve(VuskTree& tree, DirOp& op, std::uint32_t& status) {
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

// The object's handle is marked present before it is written. The object's attributes are
// optional, and the directory's wcc_data is empty.
void new_object_reply(XdrWriter& w, VuskTree& tree, const Handle& h, std::string_view path,
                      bool is_dir) {
  w.put_u32(kNfs3Ok);
  w.put_bool(true);
  w.put_opaque(handle_bytes(h));
  put_post_op(w, optional_attrs(tree, path, is_dir, fileid_of(h)));
  encode_wcc_data_empty(w);
}

void proc_create(XdrReader& r, VuskTree& tree, XdrWriter& w) {
  std::uint32_t status = 0;
  auto op = dir_op_start(r, tree, status);
  if (!op) return failure(w, status, Tail::Wcc);
  std::uint32_t how = 0;
  const bool have_how = r.get_u32(how);
  // UNCHECKED and GUARDED carry a sattr3 that is read and ignored. EXCLUSIVE's verifier is not
  // read. A mode word above 2 is treated as UNCHECKED and reads nothing more.
  if (!have_how || how == 0 || how == 1) parse_sattr3(r);  // attributes have no effect
  if (!dir_op_resolve(tree, *op, status)) return failure(w, status, Tail::Wcc);
  const std::string path = child_path(op->dir.entry.path, op->name);
  if (auto valid = tree.check_new_path(path); !valid) return failure(w, valid.error(), Tail::Wcc);
  const CreateMode mode = how == 1   ? CreateMode::Guarded
                          : how == 2 ? CreateMode::Exclusive
                                     : CreateMode::Unchecked;
  auto created = tree.create_file(op->dir.entry.path, op->name, mode);
  if (!created) return failure(w, created.error(), Tail::Wcc);
  return new_object_reply(w, tree, *created, path, false);
}

// Nothing is stored: only a directory handle is registered for the new path, which is then
// answered as created.
void proc_mkdir(XdrReader& r, VuskTree& tree, XdrWriter& w) {
  std::uint32_t status = 0;
  auto op = dir_op_start(r, tree, status);
  if (!op || !dir_op_resolve(tree, *op, status)) return failure(w, status, Tail::Wcc);
  const std::string path = child_path(op->dir.entry.path, op->name);
  if (auto valid = tree.check_new_path(path); !valid) return failure(w, valid.error(), Tail::Wcc);
  const Handle h = tree.handles().get_or_insert(path, true);
  return new_object_reply(w, tree, h, path, true);
}

void proc_remove(XdrReader& r, VuskTree& tree, XdrWriter& w) {
  std::uint32_t status = 0;
  auto op = dir_op_start(r, tree, status);
  if (!op || !dir_op_resolve(tree, *op, status)) return failure(w, status, Tail::Wcc);
  if (auto done = tree.remove_file(child_path(op->dir.entry.path, op->name)); !done)
    return failure(w, done.error(), Tail::Wcc);
  return ok_wcc(w);
}

// Only the table's handles for the path and everything under it are dropped. The reply is always
// OK once the directory resolves.
void proc_rmdir(XdrReader& r, VuskTree& tree, XdrWriter& w) {
  std::uint32_t status = 0;
  auto op = dir_op_start(r, tree, status);
  if (!op || !dir_op_resolve(tree, *op, status)) return failure(w, status, Tail::Wcc);
  tree.handles().remove_subtree(child_path(op->dir.entry.path, op->name));
  return ok_wcc(w);
}

void proc_commit(XdrReader& r, VuskTree& tree, XdrWriter& w) {
  const auto handle = read_handle(r);
  if (!handle) return failure(w, kNfs3ErrBadhandle, Tail::Wcc);
  std::uint64_t offset = 0;
  std::uint32_t count = 0;
  r.get_u64(offset);  // the whole buffer is committed
  r.get_u32(count);
  // Offset and count are read before the read-only check, so argument parsing matches the other
  // write procedures.
  if (!tree.writable()) return failure(w, kNfs3ErrRofs, Tail::Wcc);
  if (auto done = tree.commit_file(*handle); !done) return failure(w, done.error(), Tail::Wcc);
  w.put_u32(kNfs3Ok);
  encode_wcc_data_empty(w);
  // The same verifier WRITE returned.
  w.put_raw(kWriteVerifier);
}

// SYMLINK, MKNOD and LINK make nothing here (NFS3ERR_ROFS), but a name
// that no entry may have is refused as CREATE refuses it. `r` stands at
// the directory handle and name of the new entry; arguments that do not
// read as those, or name no known directory, keep the plain refusal.
std::uint32_t refused_make_status(XdrReader& r, VuskTree& tree) {
  const auto handle = read_handle(r);
  std::string_view name;
  if (!handle || !r.get_opaque(name)) return kNfs3ErrRofs;
  const auto dir = tree.handles().lookup(*handle);
  if (!dir || !dir->is_dir) return kNfs3ErrRofs;
  if (!tree.check_new_path(child_path(dir->path, name))) return kNfs3ErrInval;
  return kNfs3ErrRofs;
}

void refused_make(XdrReader& r, VuskTree& tree, XdrWriter& w) {
  failure(w, refused_make_status(r, tree), Tail::Wcc);
}

// LINK's arguments start with the file's handle. That handle is skipped, so the directory handle
// and name are read as for SYMLINK and MKNOD.
void refused_link(XdrReader& r, VuskTree& tree, XdrWriter& w) {
  std::string_view file;
  w.put_u32(r.get_opaque(file) ? refused_make_status(r, tree) : kNfs3ErrRofs);
  encode_post_op_attr_none(w);
  encode_wcc_data_empty(w);
}

// RENAME's reply carries empty wcc_data for both the source and target directories.
void refused_rename(XdrWriter& w) {
  w.put_u32(kNfs3ErrRofs);
  encode_wcc_data_empty(w);
  encode_wcc_data_empty(w);
}

}  // namespace

// The first eight bytes of the BLAKE3 hash of the path. The same path gives the same verifier on
// every connection.
std::string cookie_verifier(std::string_view dir_path) {
  const Bytes32 hash = vsb3::blake3_hash(dir_path);
  return std::string(reinterpret_cast<const char*>(hash.data()), 8);
}

namespace {

// Appends the body of procedure `proc` to `w`; false for a number above 21.
bool run_into(std::uint32_t proc, std::string_view args, VuskTree& tree, XdrWriter& w) {
  XdrReader r(args);
  switch (proc) {
    case 0: break;
    case 1: proc_getattr(r, tree, w); break;
    case 2: proc_setattr(r, tree, w); break;
    case 3: proc_lookup(r, tree, w); break;
    case 4: proc_access(r, tree, w); break;
    case 5: failure(w, kNfs3ErrInval, Tail::NoAttr); break;  // no symbolic links
    case 6: proc_read(r, tree, w); break;
    case 7: proc_write(r, tree, w); break;
    case 8: proc_create(r, tree, w); break;
    case 9: proc_mkdir(r, tree, w); break;
    case 10:
    case 11: refused_make(r, tree, w); break;
    case 12: proc_remove(r, tree, w); break;
    case 13: proc_rmdir(r, tree, w); break;
    case 14: refused_rename(w); break;
    case 15: refused_link(r, tree, w); break;
    case 16: proc_readdir(r, tree, false, w); break;
    case 17: proc_readdir(r, tree, true, w); break;
    case 18: proc_fsstat(r, tree, w); break;
    case 19: proc_fsinfo(r, tree, w); break;
    case 20: proc_pathconf(r, tree, w); break;
    case 21: proc_commit(r, tree, w); break;
    default: return false;
  }
  return true;
}

}  // namespace

// Only the reply body, with no RPC header. Returns nullopt for a procedure number above 21.
std::optional<std::string> run_procedure(std::uint32_t proc, std::string_view args, VuskTree& tree) {
  XdrWriter w(kBodyCapacity);
  if (!run_into(proc, args, tree, w)) return std::nullopt;
  return w.take();
}

std::string dispatch(std::uint32_t xid, std::uint32_t proc, std::string_view args, VuskTree& tree) {
  // The reply is built in one buffer: the accepted head, then the body.
  XdrWriter w(kBodyCapacity);
  w.put_raw(build_accepted_reply(xid, {}));
  // For an unknown procedure, the partly built buffer is dropped and a separate PROC_UNAVAIL reply
  // is returned.
  if (!run_into(proc, args, tree, w)) return proc_unavail_reply(xid);
  return w.take();
}

// Both programs accept only version 3 and answer PROG_MISMATCH otherwise. MOUNT is handed the
// table's root path, and any other program gets PROG_UNAVAIL.
std::string dispatch_rpc(const RpcCall& call, VuskTree& tree) {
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
