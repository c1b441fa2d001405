/*
 * Converts optional mode, uid and gid values to and from packet header fields, and fills the
 * attribute values that a file system reports for files and directories. A header that is absent
 * or fails to parse leaves its value unset, and the file helper then falls back to defaults.
 */
#include "vusk/fsmodel/stat_attrs.hpp"

#include <fmt/format.h>

namespace vusk::fsmodel {
namespace {

// An optional "+", then at least one digit of `base` and nothing else,
// below 2^32.
std::optional<std::uint32_t> read_number(std::string_view text, unsigned base) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    // Only digits of the base count, so in base 8 the digits '8' and '9' fail, as does any sign
    // other than one leading plus.
    if (c < '0' || c >= static_cast<char>('0' + base)) return std::nullopt;
    value = value * base + static_cast<unsigned>(c - '0');
    // Checked after each digit against 2^32-1, so overlong input fails instead of wrapping.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::vector<segment::HeaderField> StatAttrs::to_headers() const {
  std::vector<segment::HeaderField> out;
  if (gid) out.push_back({std::string(kStatGidHeader), fmt::format("{}", *gid)});
  // Mode is written as four octal digits, so 420 becomes "0644", which from_headers reads back in
  // base 8.
  if (mode) out.push_back({std::string(kStatModeHeader), fmt::format("{:04o}", *mode)});
  if (uid) out.push_back({std::string(kStatUidHeader), fmt::format("{}", *uid)});
  return out;
}

StatAttrs StatAttrs::from_headers(std::span<const packet::HeaderPair> headers) {
  StatAttrs out;
  for (const packet::HeaderPair& header : headers) {
    // A repeated header overwrites the earlier value, and an unparsable later one clears it.
    if (header.name == kStatModeHeader) {
      out.mode = read_number(header.value, 8);
    } else if (header.name == kStatUidHeader) {
      out.uid = read_number(header.value, 10);
    } else if (header.name == kStatGidHeader) {
      out.gid = read_number(header.value, 10);
    }
  }
  return out;
}

AttrValues file_attr_values(std::uint64_t size, UnixTime mtime, bool rw, const StatAttrs& stat) {
  AttrValues out;
  out.is_dir = false;
  // A stored mode keeps only its permission bits; without one, writable gives 0644 and read-only
  // gives 0444.
  out.mode = stat.mode ? (*stat.mode & kPermissionBits) : (rw ? 0644u : 0444u);
  out.nlink = 1;
  // Missing owner values default to 0.
  out.uid = stat.uid.value_or(0);
  out.gid = stat.gid.value_or(0);
  out.size = size;
  out.mtime = mtime;
  return out;
}

AttrValues dir_attr_values(UnixTime now, bool rw) {
  AttrValues out;
  out.is_dir = true;
  // Directories ignore stored attributes, and uid and gid are not set here.
  out.mode = rw ? 0755u : 0555u;
  out.nlink = 2;
  out.size = 4096;
  out.mtime = now;
  return out;
}

}  // namespace vusk::fsmodel
