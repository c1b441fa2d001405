/*
 * Frames and detects the end of a server hello. The hello is a 33-byte compressed key, a 2-byte
 * big-endian length, a sealed part of at least 16 bytes, then varint id/length parameters. An
 * empty end-marker parameter signals completion. server_hello_ready returns true once the hello is
 * complete or can never become valid, so a malformed hello stops the wait.
 */
#include "vusk/quib/hello_framing.hpp"

#include <optional>

#include "ecdh.hpp"

namespace vusk::quib {
namespace {

// QUIC variable-length integer; none when `data` ends inside it.
std::optional<std::uint64_t> read_varint(ByteSpan data, std::size_t& pos) {
  if (pos >= data.size()) return std::nullopt;
  // The top two bits select a length of 1, 2, 4 or 8 bytes; for example, 0x40 starts a 2-byte
  // value.
  const std::size_t len = std::size_t{1} << (data[pos] >> 6);
  if (data.size() - pos < len) return std::nullopt;
  std::uint64_t value = data[pos] & 0x3f;
  for (std::size_t i = 1; i < len; ++i) value = (value << 8) | data[pos + i];
  pos += len;
  return value;
}

}  // namespace

void append_hello_end(std::string& params) {
  static_assert(kHelloEndParam >= 16384 && kHelloEndParam < (1u << 30));
  // Uses the 4-byte varint form with top bits 10. The assert keeps the id at or above 16384, so
  // this form is the shortest, and below 2^30, so it fits.
  const auto id = static_cast<std::uint32_t>(kHelloEndParam) | 0x80000000u;
  params.push_back(static_cast<char>(id >> 24));
  params.push_back(static_cast<char>(id >> 16));
  params.push_back(static_cast<char>(id >> 8));
  params.push_back(static_cast<char>(id));
  // The parameter length is zero.
  params.push_back('\0');
}

bool server_hello_ready(ByteSpan data) {
  if (data.size() > kMaxServerHello) return true;
  if (data.size() < 35) return false;
  if (!detail::valid_public_key(data.first(33))) return true;
  const std::size_t sealed_len = (std::size_t{data[33]} << 8) | data[34];
  if (sealed_len < 16) return true;
  if (data.size() < 35 + sealed_len) return false;
  std::size_t pos = 35 + sealed_len;
  std::optional<std::uint64_t> last_id;
  std::uint64_t last_len = 0;
  while (pos < data.size()) {
    const auto id = read_varint(data, pos);
    if (!id) return false;
    const auto len = read_varint(data, pos);
    // A length or value that runs past the buffered data means more bytes are needed.
    if (!len || *len > data.size() - pos) return false;
    pos += *len;
    last_id = id;
    last_len = *len;
  }
  // Complete only when the last parameter is the end marker with an empty value.
  return last_id == kHelloEndParam && last_len == 0;
}

}  // namespace vusk::quib
