/*
 * Wraps a packet's bytes, owned or borrowed, and reads its parts without a full parse. The
 * constructor records the type from the letter at kHashOffset and the size of the head up to the
 * first blank line, and the later accessors slice the bytes by these two values. unpack reads
 * header values by their position in the layout each type uses.
 */
#include "vusk/packet/packet.hpp"

#include <utility>

#include "vusk/packet/marks.hpp"
#include "vusk/packet/normal_form.hpp"

namespace vusk::packet {
namespace {

constexpr std::size_t kHashTextSize = vsb3::kTypedTextSize;

// The type letter of the first mark line; a trusted caller guarantees one
// of the four, anything else reads as a Null so that no accessor can
// overrun on a typed hash that is not there.
PacketType type_of(std::string_view bytes) {
  if (bytes.size() <= kHashOffset) return PacketType::Null;
  return packet_type_from_letter(bytes[kHashOffset]).value_or(PacketType::Null);
}

std::size_t header_size_of(std::string_view bytes) {
  const std::size_t pair = bytes.find("\n\n");
  // The head keeps the LF ending its last line, and with no blank line the whole input is head:
  // "a\n\nxy" gives 2.
  return pair == std::string_view::npos ? bytes.size() : pair + 1;
}

bool is_mark_line(std::string_view line) {
  return line.size() >= kHashOffset && line.substr(0, kMark.size()) == kMark &&
         line.substr(kMark.size(), 2) == ": ";
}

}  // namespace

std::vector<HeaderPair> Unpacked::custom_headers() const {
  std::vector<HeaderPair> out;
  Headers walk = rest;
  while (auto pair = walk.next()) {
    // The nested Blob's mark line ends the custom headers.
    if (pair->name == kMark) break;
    out.push_back(*pair);
  }
  return out;
}

Packet::Packet(std::string owned, std::string_view borrowed, bool is_owned)
    : own_(std::move(owned)), view_(borrowed), owned_(is_owned) {
  type_ = type_of(bytes());
  header_size_ = header_size_of(bytes());
}

Packet Packet::from_trusted(std::string bytes) { return Packet(std::move(bytes), {}, true); }

Packet Packet::from_trusted_view(std::string_view bytes) { return Packet({}, bytes, false); }

std::string Packet::into_bytes() && {
  // Moving out leaves own_ empty, while borrowed bytes are copied.
  if (owned_) return std::move(own_);
  return std::string(view_);
}

std::string_view Packet::pkt_hash() const {
  const std::string_view all = bytes();
  if (all.size() <= kHashOffset) return {};
  // Typed hashes have a fixed length, and a Null's hash runs to the end of its line.
  if (type_ != PacketType::Null) return all.substr(kHashOffset, kHashTextSize);
  const std::size_t end = all.find('\n', kHashOffset);
  // With no LF the count is npos, which takes the rest of the bytes.
  return all.substr(kHashOffset, end == std::string_view::npos ? end : end - kHashOffset);
}

std::string_view Packet::header_bytes() const { return bytes().substr(0, header_size_); }

std::string_view Packet::data() const {
  const std::string_view all = bytes();
  // The +1 skips the blank line's LF, so for "a\n\nxy" with a head size of 2 this gives "xy".
  return header_size_ < all.size() ? all.substr(header_size_ + 1) : std::string_view();
}

std::optional<std::string_view> Packet::header(std::string_view name) const {
  Headers walk(header_bytes());
  while (auto pair = walk.next()) {
    if (pair->name == name) return pair->value;
  }
  return std::nullopt;
}

std::string Packet::hashes() const {
  std::string out;
  std::string_view rest = header_bytes();
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (end == 0 || end == std::string_view::npos) break;
    const std::string_view line = rest.substr(0, end);
    // Only mark lines are kept, each without its leading mark and ": ", so the result lists every
    // layer's hash, outermost first.
    if (is_mark_line(line)) {
      out.append(line.substr(kHashOffset));
      out.push_back('\n');
    }
    rest.remove_prefix(end + 1);
  }
  return out;
}

Unpacked Packet::unpack() const {
  Unpacked out;
  out.data = data();
  // The header part plus the blank line's LF, so that the walk ends there.
  const std::string_view all = bytes();
  Headers walk(all.substr(0, header_size_ + 1));
  auto value = [&walk]() -> std::optional<std::string_view> {
    auto pair = walk.next();
    if (!pair) return std::nullopt;
    return pair->value;
  };
  // Values are taken by position, not by name, so this relies on the order normal_form writes.
  walk.next();  // the outermost mark line
  switch (type_) {
    case PacketType::Blob:
      return out;  // `rest` stays empty
    case PacketType::Null:
      out.rest = walk;
      return out;
    case PacketType::Seal:
      out.seal_by = value();
      out.seal_sig = value();
      walk.next();  // the nested Plex's mark line
      [[fallthrough]];
    case PacketType::Plex:
      out.group = value();
      out.app = value();
      out.location = value();
      out.tai = value();
      // rest resumes after TAI, so custom_headers sees only the extra headers up to the Blob's
      // mark line.
      out.rest = walk;
      return out;
  }
  return out;
}

}  // namespace vusk::packet
