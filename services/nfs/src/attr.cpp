/*
 * Serializes NFSv3 attributes to XDR and builds the attribute values the procedures send.
 * Fattr3::encode writes the fields in wire order, directory_attrs fills a fixed record for a
 * directory, and nfs_now supplies the current time. The post_op_attr and wcc_data helpers write
 * the optional-attribute wrappers that reply bodies place before or instead of full attributes.
 */
#include "vusk/nfs/attr.hpp"

#include <chrono>

namespace vusk::nfs {

namespace {

// Seconds and nanoseconds are written as two 32-bit words.
void put_time(XdrWriter& w, NfsTime t) {
  w.put_u32(t.seconds);
  w.put_u32(t.nseconds);
}

}  // namespace

void Fattr3::encode(XdrWriter& w) const {
  w.put_u32(type);
  w.put_u32(mode);
  w.put_u32(nlink);
  w.put_u32(uid);
  w.put_u32(gid);
  w.put_u64(size);
  w.put_u64(used);
  // rdev takes two zero words, since no file here is a device.
  w.put_u32(0);  // rdev
  w.put_u32(0);
  // Eight fixed bytes, so every object served reports the same fsid.
  w.put_raw(std::string_view("\0\0\0\0vusk", 8));  // fsid
  w.put_u64(fileid);
  put_time(w, atime);
  put_time(w, mtime);
  put_time(w, ctime);
}

// Writable exports report 0755 and read-only ones 0555. Link count, size and used are fixed
// values, and all three times are set to `now`.
Fattr3 directory_attrs(bool writable, std::uint64_t fileid, NfsTime now) {
  Fattr3 a;
  a.type = kTypeDir;
  a.mode = writable ? 0755 : 0555;
  a.nlink = 2;
  a.size = a.used = 4096;
  a.fileid = fileid;
  a.atime = a.mtime = a.ctime = now;
  return a;
}

// A clock before the epoch yields a zero time. Otherwise the seconds are cast to 32 bits and the
// nanoseconds are the remainder below one second.
NfsTime nfs_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return {};
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return {static_cast<std::uint32_t>(secs.count()), static_cast<std::uint32_t>(nanos.count())};
}

// Writes the attributes_follow flag as true, then the full attributes.
void encode_post_op_attr(XdrWriter& w, const Fattr3& attrs) {
  w.put_bool(true);
  attrs.encode(w);
}

void encode_post_op_attr_none(XdrWriter& w) { w.put_bool(false); }

// The first false says no pre-operation attributes and the second says no post-operation
// attributes.
void encode_wcc_data_empty(XdrWriter& w) {
  w.put_bool(false);
  w.put_bool(false);
}

}  // namespace vusk::nfs
