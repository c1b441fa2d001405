#pragma once
// File metadata kept in a file's Plex as three extra headers, and the
// attribute values both front ends show for files and directories.
//
//   Stat-Gid   decimal, no padding
//   Stat-Mode  octal, zero-padded to at least 4 digits (0644, 0007, 100644)
//   Stat-Uid   decimal, no padding
//
// Read back: an optional "+", then at least one digit of the base and
// nothing else, below 2^32. Names are compared exactly (case matters); the
// last header of a name decides, and a malformed one leaves the field
// absent.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/fsmodel/tai_time.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/segment/header_field.hpp"

namespace vusk::fsmodel {

inline constexpr std::string_view kStatGidHeader = "Stat-Gid";
inline constexpr std::string_view kStatModeHeader = "Stat-Mode";
inline constexpr std::string_view kStatUidHeader = "Stat-Uid";

// The permission bits a mode keeps: a stored mode is shown, and a SETATTR
// mode stored, as its low 12 bits, so type bits written by another writer
// never change what kind of file a front end reports.
inline constexpr std::uint32_t kPermissionBits = 07777;

struct StatAttrs {
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;

  // Stat-Gid, Stat-Mode, Stat-Uid (alphabetical), each only when present.
  std::vector<segment::HeaderField> to_headers() const;
  // From a packet's extra headers in packet order; other names ignored.
  static StatAttrs from_headers(std::span<const packet::HeaderPair> headers);

  bool operator==(const StatAttrs&) const = default;
};

// What a front end shows for one file or directory; each program writes
// its own record (kernel attributes, fattr3) from these values.
struct AttrValues {
  bool is_dir = false;
  std::uint32_t mode = 0;  // permission bits only; the program adds type bits
  std::uint32_t nlink = 1;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t size = 0;
  UnixTime mtime;  // also atime and ctime

  bool operator==(const AttrValues&) const = default;
};

// A regular file: the stored mode's low 12 bits, else 0444 (0644 when
// `rw`); uid and gid when present, else 0; nlink 1.
AttrValues file_attr_values(std::uint64_t size, UnixTime mtime, bool rw, const StatAttrs& stat);

// A directory: mode 0555 (0755 when `rw`), nlink 2, uid 0, gid 0, size 4096.
AttrValues dir_attr_values(UnixTime now, bool rw);

}  // namespace vusk::fsmodel
