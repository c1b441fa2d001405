#pragma once
// A small bounded cache of whole packets by hash. Packets never change, so
// an entry is never stale; the cache only bounds how many bytes it keeps,
// dropping the least recently used. Reads hold a shared reference, so an
// entry dropped while in use stays alive for its reader.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vusk::fsmodel {

class PacketCache {
 public:
  using Entry = std::shared_ptr<const std::string>;

  // At most `max_bytes` of packets (a packet larger than that is handed
  // out but not kept).
  explicit PacketCache(std::uint64_t max_bytes) : max_bytes_(max_bytes) {}

  // The packet with this hash text, or null.
  Entry find(std::string_view hash);
  // Keeps `packet` under `hash`; returns it.
  Entry insert(std::string_view hash, std::string packet);

  std::uint64_t bytes() const { return bytes_; }

 private:
  struct Slot {
    Entry packet;
    std::list<std::string>::iterator age;
  };
  std::uint64_t max_bytes_;
  std::uint64_t bytes_ = 0;
  // Looked up by a view of the hash text, without making a string.
  struct ViewHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::list<std::string> ages_;  // most recent first
  std::unordered_map<std::string, Slot, ViewHash, std::equal_to<>> slots_;
};

}  // namespace vusk::fsmodel
