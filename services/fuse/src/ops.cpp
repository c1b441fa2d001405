/*
 * Answers each decoded FUSE request according to its opcode. dispatch() switches on the opcode,
 * calls a handler for that operation, and wraps the result of the reply write in a Handled that
 * tells the session loop one of three things: a reply was written, nothing is owed (FORGET), or
 * the session should end (DESTROY). Handlers read their fixed input record from the body, resolve
 * the node id through the tree's inode table, and answer with either a record or an errno.
 * Modifying operations are refused with EROFS unless the tree is read-write. LOOKUP and READDIR
 * insert table entries for every node id they hand to the kernel.
 */
#include "vusk/fuse/ops.hpp"

#include <algorithm>
#include <cerrno>
#include <string>

#include "vusk/common/log.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/fuse/reply.hpp"

namespace vusk::fuse {
namespace {

spdlog::logger& logger() {
  static const auto log = vusk::log::get("vusk_fuse::embedded");
  return *log;
}

template <class T>
Result<void> reply_record(int fd, std::uint64_t unique, const T& record) {
  return write_reply(fd, unique, 0, record_bytes(record));
}

// A name that ends with its NUL and is UTF-8, as a text of its own (the
// receive buffer outlives the handler, but a copy keeps that no concern).
std::optional<std::string> valid_name(std::string_view body, std::size_t offset) {
  // Returns nullopt when no NUL-terminated name sits at offset or when the name is not valid
  // UTF-8; callers map that case to ENOENT or EINVAL.
  auto name = name_at(body, offset);
  if (!name || !is_valid_utf8(*name)) return std::nullopt;
  return std::string(*name);
}

Result<void> init(const Request& r, int fd) {
  auto in = read_record<abi::InitIn>(r.body);
  if (!in) return reply_error(fd, r.header.unique, EINVAL);
  log::info(logger(), "FUSE INIT: kernel {}.{}, max_readahead={}", in->major, in->minor,
            in->max_readahead);
  // Only the major version is compared: a kernel with an older major gets EPROTO, and init_reply
  // builds every other answer.
  if (in->major < abi::kMajor) return reply_error(fd, r.header.unique, EPROTO);
  return reply_record(fd, r.header.unique, init_reply(*in));
}

Result<void> lookup(const Request& r, int fd, FsTree& t) {
  const std::uint64_t u = r.header.unique;
  auto name = valid_name(r.body, 0);
  if (!name) return reply_error(fd, u, ENOENT);
  // nodeid names the parent directory, and the name in the body is looked up inside it.
  auto parent = t.inodes().lookup(r.header.nodeid);
  if (!parent) return reply_error(fd, u, ENOENT);
  if (!parent->is_dir) return reply_error(fd, u, ENOTDIR);
  std::string path;
  bool is_dir = true;
  // ".." is resolved from the parent's path instead of being searched, and it is always reported
  // as a directory.
  if (*name == "..") {
    path = t.parent_coordinate(parent->path);
  } else {
    auto found = t.find_entry(parent->path, *name);
    // find_entry separates a failure, whose errno is returned, from an absent entry, which gets
    // ENOENT.
    if (!found) return reply_error(fd, u, found.error().value);
    if (!*found) return reply_error(fd, u, ENOENT);
    path = std::move((*found)->path);
    is_dir = (*found)->is_dir;
  }
  // The path is entered in the table before attributes are fetched, because get_attrs uses the
  // node id to find pending buffer facts.
  const std::uint64_t ino = t.inodes().insert(path, is_dir, true, false);
  auto attr = get_attrs(t, path, ino, is_dir);
  if (!attr) return reply_error(fd, u, attr.error().value);
  return reply_record(fd, u, entry_reply(ino, *attr));
}

Result<void> getattr(const Request& r, int fd, FsTree& t) {
  const std::uint64_t u = r.header.unique;
  auto entry = t.inodes().lookup(r.header.nodeid);
  if (!entry) return reply_error(fd, u, ENOENT);
  auto attr = get_attrs(t, entry->path, r.header.nodeid, entry->is_dir);
  if (!attr) return reply_error(fd, u, attr.error().value);
  return reply_record(fd, u, attr_reply(*attr));
}

Result<void> open(const Request& r, int fd, FsTree& t) {
  const std::uint64_t u = r.header.unique;
  // The access mode is held in the low two bits of flags; a nonzero value (write-only or
  // read-write) is refused below when the tree is read-only.
  auto in = read_record<abi::OpenIn>(r.body);
  if (!in) return reply_error(fd, u, EINVAL);
  // Refused before the inode is looked at: no write access at all.
  if (!t.rw() && (in->flags & 3) != 0) return reply_error(fd, u, EROFS);
  // OPENDIR also reaches this handler; no handle is kept, so the OpenOut record is
  // value-initialized.
  if (!t.inodes().lookup(r.header.nodeid)) return reply_error(fd, u, ENOENT);
  return reply_record(fd, u, abi::OpenOut{});
}

Result<void> read(const Request& r, int fd, FsTree& t) {
  const std::uint64_t u = r.header.unique;
  auto entry = t.inodes().lookup(r.header.nodeid);
  if (!entry) return reply_error(fd, u, ENOENT);
  if (entry->is_dir) return reply_error(fd, u, EISDIR);
  auto in = read_record<abi::ReadIn>(r.body);
  if (!in) return reply_error(fd, u, EINVAL);
  // Pending bytes answer for themselves, without the repository.
  if (auto pending = t.buffer_bytes(r.header.nodeid)) {
    if (in->offset >= pending->size()) return reply_buf(fd, u, {});
    return reply_buf(fd, u, pending->substr(in->offset, in->size));
  }
  // Without pending bytes, the range is read from the stored file by its path.
  auto bytes = t.read_file_range(entry->path, in->offset, in->size);
  if (!bytes) return reply_error(fd, u, bytes.error().value);
  return reply_buf(fd, u, *bytes);
}

Result<void> readdir(const Request& r, int fd, FsTree& t) {
  const std::uint64_t u = r.header.unique;
  const std::uint64_t dir_ino = r.header.nodeid;
  auto entry = t.inodes().lookup(dir_ino);
  if (!entry) return reply_error(fd, u, ENOENT);
  if (!entry->is_dir) return reply_error(fd, u, ENOTDIR);
  auto in = read_record<abi::ReadIn>(r.body);
  if (!in) return reply_error(fd, u, EINVAL);
  auto list = t.list_dir(entry->path);
  if (!list) return reply_error(fd, u, list.error().value);

  // Positions: "." 0, ".." 1, entry i at i + 2; a record's off is its
  // position + 1, where the next READDIR goes on.
  const auto from = static_cast<std::int64_t>(in->offset);
  const std::size_t limit = in->size;
  std::string out;
  // No more than 8192 bytes are reserved, even when the kernel offers a larger buffer.
  out.reserve(std::min<std::size_t>(limit, 8192));
  // Once add_dirent reports that a record would pass limit, nothing more is added, and the kernel
  // asks again from the last off it received.
  bool fits = true;
  // Example: offset 0 emits "." with off 1, ".." with off 2 and entry 0 with off 3; a later call
  // with offset 3 skips both dots and entry 0 and begins at entry 1.
  if (from <= 0) fits = add_dirent(out, limit, dir_ino, 1, abi::kTypeDir, ".");
  if (fits && from <= 1) {
    // ".." gets a node id for the parent path, so the kernel can look it up later.
    const std::uint64_t up =
        t.inodes().insert(t.parent_coordinate(entry->path), true, false, false);
    fits = add_dirent(out, limit, up, 2, abi::kTypeDir, "..");
  }
  for (std::size_t i = 0; fits && i < list->size(); ++i) {
    const auto pos = static_cast<std::int64_t>(i) + 2;
    if (pos < from) continue;
    const DirEntry& e = (*list)[i];
    const std::uint64_t ino = t.inodes().insert(e.path, e.is_dir, false, false);
    fits = add_dirent(out, limit, ino, static_cast<std::uint64_t>(pos) + 1,
                      e.is_dir ? abi::kTypeDir : abi::kTypeFile, e.name);
  }
  return reply_buf(fd, u, out);
}

Result<void> access(const Request& r, int fd, FsTree& t) {
  const std::uint64_t u = r.header.unique;
  auto in = read_record<abi::AccessIn>(r.body);
  if (!in) return reply_error(fd, u, EINVAL);
  if (!t.inodes().lookup(r.header.nodeid)) return reply_error(fd, u, ENOENT);
  // In the access(2) mask, 2 is the write bit; only that bit is refused on a read-only tree, and
  // every other check succeeds.
  if (!t.rw() && (in->mask & 2) != 0) return reply_error(fd, u, EROFS);
  return reply_ok(fd, u);
}

Result<void> write(const Request& r, int fd, FsTree& t) {
  const std::uint64_t u = r.header.unique;
  if (!t.rw()) return reply_error(fd, u, EROFS);
  auto in = read_record<abi::WriteIn>(r.body);
  // The declared data size must fit in the bytes that follow the fixed WriteIn header.
  if (!in || r.body.size() - sizeof(abi::WriteIn) < in->size) return reply_error(fd, u, EINVAL);
  const std::string_view data = r.body.substr(sizeof(abi::WriteIn), in->size);
  // t.write is addressed by node id rather than by path, and the reply reports the whole declared
  // size as written.
  auto done = t.write(r.header.nodeid, in->offset, data);
  if (!done) return reply_error(fd, u, done.error().value);
  abi::WriteOut out{};
  out.size = in->size;
  return reply_record(fd, u, out);
}

Result<void> setattr(const Request& r, int fd, FsTree& t) {
  const std::uint64_t u = r.header.unique;
  const std::uint64_t ino = r.header.nodeid;
  if (!t.rw()) return reply_error(fd, u, EROFS);
  auto in = read_record<abi::SetattrIn>(r.body);
  if (!in) return reply_error(fd, u, EINVAL);
  // The size change comes first, and a failure there stops the request before any other attribute
  // is changed.
  if (in->valid & abi::kSetSize) {
    auto done = t.resize(ino, in->size);
    if (!done) return reply_error(fd, u, done.error().value);
  }
  if (in->valid & abi::kSetAttrBits) {
    AttrChange change;
    // mtime_now and an explicit mtime are recorded independently in change, because the request
    // may set either flag.
    change.mtime_now = (in->valid & abi::kSetMtimeNow) != 0;
    if (in->valid & abi::kSetMtime) {
      change.mtime = UnixTime{static_cast<std::int64_t>(in->mtime), in->mtimensec};
    }
    if (in->valid & abi::kSetMode) change.mode = in->mode;
    if (in->valid & abi::kSetUid) change.uid = in->uid;
    if (in->valid & abi::kSetGid) change.gid = in->gid;
    auto done = t.set_attrs(ino, change);
    if (!done) return reply_error(fd, u, done.error().value);
  }
  // The reply reads the attributes back through get_attrs, so it shows them as they are after the
  // changes.
  auto entry = t.inodes().lookup(ino);
  if (!entry) return reply_error(fd, u, ENOENT);
  auto attr = get_attrs(t, entry->path, ino, entry->is_dir);
  if (!attr) return reply_error(fd, u, attr.error().value);
  return reply_record(fd, u, attr_reply(*attr));
}

Result<void> flush(const Request& r, int fd, FsTree& t) {
  const std::uint64_t u = r.header.unique;
  if (!t.rw()) return reply_ok(fd, u);
  auto done = t.commit_file(r.header.nodeid);
  // ESTALE from commit_file is answered as success; any other error goes back to the process that
  // is closing the file.
  if (!done && done.error().value != ESTALE) return reply_error(fd, u, done.error().value);
  return reply_ok(fd, u);
}

Result<void> release(const Request& r, int fd, FsTree& t) {
  const std::uint64_t u = r.header.unique;
  if (!t.rw()) return reply_ok(fd, u);
  // The file is closed whatever the commit did; a failure shows at FLUSH.
  (void)t.commit_file(r.header.nodeid);
  return reply_ok(fd, u);
}

Result<void> create(const Request& r, int fd, FsTree& t) {
  const std::uint64_t u = r.header.unique;
  if (!t.rw()) return reply_error(fd, u, EROFS);
  auto name = valid_name(r.body, sizeof(abi::CreateIn));
  if (!name) return reply_error(fd, u, EINVAL);
  auto parent = t.inodes().lookup(r.header.nodeid);
  if (!parent) return reply_error(fd, u, ENOENT);
  if (!parent->is_dir) return reply_error(fd, u, ENOTDIR);
  // The name is checked first, so a refused name fails with its own errno before any file is
  // created; the path it returns is not used further.
  if (auto path = t.new_child_path(parent->path, *name); !path) {
    return reply_error(fd, u, path.error().value);
  }
  auto ino = t.create_file(parent->path, *name);
  if (!ino) return reply_error(fd, u, ino.error().value);
  // The attributes are built for an empty file stamped with the current time, not read back from
  // the tree.
  const abi::EntryOut entry = entry_reply(*ino, file_attr(*ino, 0, unix_now(), t.rw(), {}));
  const abi::OpenOut open{};
  // CREATE answers with an entry record followed by an open record, both in one reply.
  return write_reply(fd, u, 0, record_bytes(entry), record_bytes(open));
}

Result<void> unlink(const Request& r, int fd, FsTree& t) {
  const std::uint64_t u = r.header.unique;
  if (!t.rw()) return reply_error(fd, u, EROFS);
  auto name = valid_name(r.body, 0);
  if (!name) return reply_error(fd, u, EINVAL);
  auto parent = t.inodes().lookup(r.header.nodeid);
  if (!parent) return reply_error(fd, u, ENOENT);
  // The name is joined to the parent's path, and any error from remove_file is returned unchanged.
  auto done = t.remove_file(t.child_path(parent->path, *name));
  if (!done) return reply_error(fd, u, done.error().value);
  return reply_ok(fd, u);
}

Result<void> mkdir(const Request& r, int fd, FsTree& t) {
  const std::uint64_t u = r.header.unique;
  if (!t.rw()) return reply_error(fd, u, EROFS);
  auto name = valid_name(r.body, sizeof(abi::MkdirIn));
  if (!name) return reply_error(fd, u, EINVAL);
  auto parent = t.inodes().lookup(r.header.nodeid);
  if (!parent) return reply_error(fd, u, ENOENT);
  if (!parent->is_dir) return reply_error(fd, u, ENOTDIR);
  auto path = t.new_child_path(parent->path, *name);
  if (!path) return reply_error(fd, u, path.error().value);
  // This handler only records the new path in the inode table, then replies with attributes made
  // for it on the spot.
  const std::uint64_t ino = t.inodes().insert(*path, true, true, true);
  return reply_record(fd, u, entry_reply(ino, mkdir_attr(ino, unix_now())));
}

Result<void> rmdir(const Request& r, int fd, FsTree& t) {
  const std::uint64_t u = r.header.unique;
  if (!t.rw()) return reply_error(fd, u, EROFS);
  auto name = valid_name(r.body, 0);
  if (!name) return reply_error(fd, u, EINVAL);
  auto parent = t.inodes().lookup(r.header.nodeid);
  if (!parent) return reply_error(fd, u, ENOENT);
  // Only the path and everything below it are dropped from the inode table, and the reply is
  // always success.
  t.inodes().remove_subtree(t.child_path(parent->path, *name));
  return reply_ok(fd, u);
}

// MKNOD, SYMLINK and LINK make nothing here (ENOSYS), but a name that no
// entry may have is refused as CREATE refuses it, so that no request can
// reach the coordinate a "|" would cut the name back to.
Result<void> unsupported_make(const Request& r, int fd, FsTree& t, std::size_t name_offset) {
  const std::uint64_t u = r.header.unique;
  auto name = valid_name(r.body, name_offset);
  auto parent = t.inodes().lookup(r.header.nodeid);
  // A missing or invalid name, or a parent that is not a directory, still gets ENOSYS.
  if (name && parent && parent->is_dir && !t.new_child_path(parent->path, *name)) {
    return reply_error(fd, u, EINVAL);
  }
  return reply_enosys(fd, u);
}

// Marks that a reply was attempted and keeps the write result for the session loop to log.
Handled replied(Result<void> write) { return Handled{Disposition::Replied, std::move(write)}; }

}  // namespace

TreeResult<abi::Attr> get_attrs(FsTree& tree, const std::string& path, std::uint64_t ino,
                                bool is_dir) {
  // Directories get attributes made now with the current time. For files, buffered pending facts
  // take precedence over the stored file info, so unsaved size and mtime are what callers see.
  if (is_dir) return dir_attr(ino, unix_now(), tree.rw());
  if (auto pending = tree.buffer_facts(ino)) {
    return file_attr(ino, pending->size, pending->mtime, tree.rw(), pending->meta);
  }
  auto info = tree.file_info(path);
  if (!info) return Unexpected(info.error());
  return file_attr(ino, info->size, info->mtime, tree.rw(), info->meta);
}

void batch_forget(std::string_view body, InodeTable& inodes) {
  auto head = read_record<abi::BatchForgetIn>(body);
  if (!head) return;
  // count comes from the request, and reading stops at the first record that does not fit in the
  // body, so an oversized count ends early.
  for (std::uint32_t i = 0; i < head->count; ++i) {
    auto one = read_record<abi::ForgetOne>(body, sizeof(abi::BatchForgetIn) + i * sizeof(abi::ForgetOne));
    if (!one) break;
    inodes.forget(one->nodeid, one->nlookup);
  }
}

Handled dispatch(const Request& r, int fd, FsTree& t) {
  using abi::Opcode;
  const std::uint64_t u = r.header.unique;
  // Any opcode not listed leaves the switch and is answered with ENOSYS.
  switch (static_cast<Opcode>(r.header.opcode)) {
    case Opcode::Lookup: return replied(lookup(r, fd, t));
    case Opcode::Forget:
      // FORGET never gets a reply, and a body too short to hold the record is ignored.
      if (auto in = read_record<abi::ForgetIn>(r.body)) t.inodes().forget(r.header.nodeid, in->nlookup);
      return Handled{Disposition::Silent, {}};
    case Opcode::Getattr: return replied(getattr(r, fd, t));
    case Opcode::Setattr: return replied(setattr(r, fd, t));
    case Opcode::Mkdir: return replied(mkdir(r, fd, t));
    case Opcode::Mknod: return replied(unsupported_make(r, fd, t, sizeof(abi::MknodIn)));
    case Opcode::Symlink: return replied(unsupported_make(r, fd, t, 0));
    case Opcode::Link: return replied(unsupported_make(r, fd, t, sizeof(abi::LinkIn)));
    case Opcode::Unlink: return replied(unlink(r, fd, t));
    case Opcode::Rmdir: return replied(rmdir(r, fd, t));
    case Opcode::Open:
    case Opcode::Opendir: return replied(open(r, fd, t));
    case Opcode::Read: return replied(read(r, fd, t));
    case Opcode::Write: return replied(write(r, fd, t));
    case Opcode::Statfs: return replied(reply_record(fd, u, statfs_reply()));
    case Opcode::Release: return replied(release(r, fd, t));
    case Opcode::Flush: return replied(flush(r, fd, t));
    case Opcode::Init: return replied(init(r, fd));
    case Opcode::Readdir: return replied(readdir(r, fd, t));
    // No state is kept for open directories, so releasing one always succeeds.
    case Opcode::Releasedir: return replied(reply_ok(fd, u));
    case Opcode::Access: return replied(access(r, fd, t));
    case Opcode::Create: return replied(create(r, fd, t));
    case Opcode::Destroy: return Handled{Disposition::Destroy, {}};
    case Opcode::BatchForget:
      batch_forget(r.body, t.inodes());
      return Handled{Disposition::Silent, {}};
  }
  return replied(reply_enosys(fd, u));
}

}  // namespace vusk::fuse
