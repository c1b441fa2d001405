#pragma once
// NFS file handles and the per-connection table of the handles handed out.
//
// A handle is 32 bytes: "VUSK", the kind (1 directory, 0 file), three zero
// bytes, then the first 24 bytes of BLAKE3(root, 0x00, path). The same path
// always gets the same bytes; a handle is accepted only on a connection
// whose table holds it.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vusk::nfs {

inline constexpr std::size_t kHandleSize = 32;
using Handle = std::array<std::uint8_t, kHandleSize>;

Handle make_handle(std::string_view root, std::string_view path, bool is_dir);
// Bytes 8..15 little-endian; 0 becomes 1.
std::uint64_t fileid_of(const Handle& handle);
std::string_view handle_bytes(const Handle& handle);
// The 32 bytes as a handle when the length is 32 and they begin "VUSK".
std::optional<Handle> handle_from_bytes(std::string_view bytes);

struct HandleEntry {
  std::string path;
  bool is_dir = false;
};

class HandleTable {
 public:
  // Holds the root directory's entry from the start.
  explicit HandleTable(std::string root);

  const std::string& root() const { return root_; }
  Handle root_handle() const { return make_handle(root_, root_, true); }

  Handle get_or_insert(std::string_view path, bool is_dir);
  Handle insert(std::string_view path, bool is_dir);
  std::optional<HandleEntry> lookup(const Handle& handle) const;
  // Both leave the root's entry alone.
  void remove(std::string_view path, bool is_dir);
  void remove_subtree(std::string_view path);
  std::vector<HandleEntry> children_of(std::string_view dir) const;

 private:
  struct HashOfHandle {
    std::size_t operator()(const Handle& h) const;
  };
  struct Inner {
    mutable std::shared_mutex lock;
    std::unordered_map<Handle, HandleEntry, HashOfHandle> map;
  };

  std::string root_;
  std::shared_ptr<Inner> inner_;
};

}  // namespace vusk::nfs
