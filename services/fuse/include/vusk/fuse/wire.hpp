#pragma once
// Pure encoding and decoding of kernel requests and replies: bytes in,
// records out, and back. Nothing here touches a descriptor. A decoder never
// reads past the bytes it is given: a body shorter than its record is none.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "vusk/fuse/kernel_abi.hpp"

namespace vusk::fuse {

// One request as read from the device: its header and the bytes after it.
struct Request {
  abi::InHeader header;
  std::string_view body;  // borrowed from the receive buffer
};

// The request in the first `bytes`; none below the 40-byte header. The
// header's own len field is not trusted: the bytes read are the request.
std::optional<Request> parse_request(std::string_view bytes);

// The record T at `offset` of `body`, or none when the body ends before it.
template <class T>
std::optional<T> read_record(std::string_view body, std::size_t offset = 0) {
  static_assert(abi::kIsRecord<T>);
  if (offset > body.size() || body.size() - offset < sizeof(T)) return std::nullopt;
  T record;
  std::memcpy(&record, body.data() + offset, sizeof(T));
  return record;
}

// The bytes of a record as they go on the wire.
template <class T>
std::string_view record_bytes(const T& record) {
  static_assert(abi::kIsRecord<T>);
  return {reinterpret_cast<const char*>(&record), sizeof(T)};
}

// The name starting at `offset` of `body`, up to its first NUL byte; none
// when no NUL follows. Validity as UTF-8 is the caller's test.
std::optional<std::string_view> name_at(std::string_view body, std::size_t offset = 0);

// The reply header for `unique` with `error` (0 or a negated errno) and a
// payload of `payload_size` bytes.
abi::OutHeader out_header(std::uint64_t unique, std::int32_t error, std::size_t payload_size);

// The answer to INIT: protocol 7.31, the kernel's readahead, only the
// big-writes capability kept, 1 MiB writes, nanosecond timestamps.
abi::InitOut init_reply(const abi::InitIn& in);

// Entry and attribute replies: valid for one second, generation 0.
abi::EntryOut entry_reply(std::uint64_t nodeid, const abi::Attr& attr);
abi::AttrOut attr_reply(const abi::Attr& attr);

// The fixed filesystem statistics: 4096-byte blocks, 255-byte names, no counts.
abi::Kstatfs statfs_reply();

// Length of one directory record for a name of `name_size` bytes: 24 plus
// the name, padded with zeros to a multiple of 8.
std::size_t dirent_size(std::size_t name_size);

// Appends a directory record to `buffer` when the result stays within
// `limit` bytes; otherwise appends nothing and returns false.
bool add_dirent(std::string& buffer, std::size_t limit, std::uint64_t ino, std::uint64_t off,
                std::uint32_t type, std::string_view name);

}  // namespace vusk::fuse
