#include "vusk/nfs/sattr.hpp"

namespace vusk::nfs {

namespace {

constexpr std::uint32_t kSetToClientTime = 2;

// Reads the set_* word; false when the arguments end before it.
bool read_flag(XdrReader& r, std::uint32_t& flag) { return r.get_u32(flag); }

std::uint32_t u32_or_zero(XdrReader& r) {
  std::uint32_t v = 0;
  if (!r.get_u32(v)) r.skip(r.remaining());
  return v;
}

std::uint64_t u64_or_zero(XdrReader& r) {
  std::uint64_t v = 0;
  if (!r.get_u64(v)) r.skip(r.remaining());
  return v;
}

// A time_how word and, for SET_TO_CLIENT_TIME, the time; false when the
// word itself is missing.
bool read_time(XdrReader& r, std::optional<NfsTime>& out) {
  std::uint32_t how = 0;
  if (!r.get_u32(how)) return false;
  if (how == kSetToClientTime) {
    NfsTime t;
    t.seconds = u32_or_zero(r);
    t.nseconds = u32_or_zero(r);
    out = t;
  }
  return true;
}

}  // namespace

Sattr3 parse_sattr3(XdrReader& r) {
  Sattr3 s;
  std::uint32_t flag = 0;
  if (!read_flag(r, flag)) return s;
  if (flag != 0) s.mode = u32_or_zero(r);
  if (!read_flag(r, flag)) return s;
  if (flag != 0) s.uid = u32_or_zero(r);
  if (!read_flag(r, flag)) return s;
  if (flag != 0) s.gid = u32_or_zero(r);
  if (!read_flag(r, flag)) return s;
  if (flag != 0) s.size = u64_or_zero(r);
  std::optional<NfsTime> atime;
  if (!read_time(r, atime)) return s;
  read_time(r, s.mtime);
  return s;
}

}  // namespace vusk::nfs
