/*
 * Reads and writes the fixed-layout records of the FUSE kernel protocol. An incoming message
 * splits into its header and body, names are read out of the body up to their NUL, and reply
 * records are filled with fixed cache times and limits. add_dirent packs directory records into a
 * caller's buffer, padding each one to a multiple of 8 bytes.
 */
#include "vusk/fuse/wire.hpp"

namespace vusk::fuse {

// The body is everything after the header's size; a failed header read gives nullopt.
std::optional<Request> parse_request(std::string_view bytes) {
  auto header = read_record<abi::InHeader>(bytes);
  if (!header) return std::nullopt;
  return Request{*header, bytes.substr(sizeof(abi::InHeader))};
}

// An offset equal to the body size is allowed and yields an empty rest, which has no NUL, so
// nullopt. The name excludes its NUL: body "ab\0cd" at offset 0 gives "ab".
std::optional<std::string_view> name_at(std::string_view body, std::size_t offset) {
  if (offset > body.size()) return std::nullopt;
  const std::string_view rest = body.substr(offset);
  const std::size_t nul = rest.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  return rest.substr(0, nul);
}

// len counts the header plus the payload, narrowed to 32 bits.
abi::OutHeader out_header(std::uint64_t unique, std::int32_t error, std::size_t payload_size) {
  abi::OutHeader h{};
  h.len = static_cast<std::uint32_t>(sizeof(abi::OutHeader) + payload_size);
  h.error = error;
  h.unique = unique;
  return h;
}

// Of the kernel's flags only the big-writes bit is echoed, and only if the kernel offered it.
// Readahead is echoed; the version, write size and 1 ns time granularity are this side's.
abi::InitOut init_reply(const abi::InitIn& in) {
  abi::InitOut out{};
  out.major = abi::kMajor;
  out.minor = abi::kMinor;
  out.max_readahead = in.max_readahead;
  out.flags = in.flags & abi::kBigWrites;
  out.max_write = abi::kMaxWrite;
  out.time_gran = 1;
  return out;
}

// In the FUSE protocol entry_valid and attr_valid are seconds, so the kernel keeps both for 1
// second.
abi::EntryOut entry_reply(std::uint64_t nodeid, const abi::Attr& attr) {
  abi::EntryOut out{};
  out.nodeid = nodeid;
  out.entry_valid = 1;
  out.attr_valid = 1;
  out.attr = attr;
  return out;
}

abi::AttrOut attr_reply(const abi::Attr& attr) {
  abi::AttrOut out{};
  out.attr_valid = 1;
  out.attr = attr;
  return out;
}

// Only block size, name length and fragment size are set, so every count, such as blocks and free
// space, reads as zero.
abi::Kstatfs statfs_reply() {
  abi::Kstatfs out{};
  out.bsize = 4096;
  out.namelen = 255;
  out.frsize = 4096;
  return out;
}

// Rounds header plus name up to the next multiple of 8: a total of 29 bytes gives 32, and 32 stays
// 32.
std::size_t dirent_size(std::size_t name_size) {
  return (sizeof(abi::Dirent) + name_size + 7) & ~std::size_t{7};
}

// The first test keeps limit minus size from wrapping when the buffer is already past the limit. A
// record that doesn't fit returns false with the buffer untouched; one that fits is appended and
// padded with NULs up to its rounded size.
bool add_dirent(std::string& buffer, std::size_t limit, std::uint64_t ino, std::uint64_t off,
                std::uint32_t type, std::string_view name) {
  const std::size_t size = dirent_size(name.size());
  if (buffer.size() > limit || limit - buffer.size() < size) return false;
  abi::Dirent head{};
  head.ino = ino;
  head.off = off;
  head.namelen = static_cast<std::uint32_t>(name.size());
  head.type = type;
  const std::size_t start = buffer.size();
  buffer.append(record_bytes(head));
  buffer.append(name);
  buffer.resize(start + size, '\0');
  return true;
}

}  // namespace vusk::fuse
