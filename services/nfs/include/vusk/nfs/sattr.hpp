#pragma once
// The sattr3 argument of SETATTR and CREATE. Reading never fails: a field
// whose first word is missing is absent with every later one, and a value
// cut off by the end of the arguments reads as 0.

#include <cstdint>
#include <optional>

#include "vusk/nfs/attr.hpp"
#include "vusk/nfs/xdr.hpp"

namespace vusk::nfs {

struct Sattr3 {
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::uint64_t> size;
  std::optional<NfsTime> mtime;  // only SET_TO_CLIENT_TIME gives one; atime is dropped
};

Sattr3 parse_sattr3(XdrReader& r);

}  // namespace vusk::nfs
