/*
 * Gives each path a fixed 32-byte NFS file handle and keeps a per-connection table from handles
 * back to paths. A handle is derived from a hash of the root and the path plus a directory flag,
 * so the same path always gets the same handle. The same path named as a file and as a directory
 * gets two different handles. HandleTable inserts the root when it is built and refuses to remove
 * it. A shared_mutex guards the map: lookups and listings take it shared, while inserts and
 * removals take it exclusive.
 */
#include "vusk/nfs/handle.hpp"

#include <cstring>
#include <mutex>

#include "vusk/vsb3/blake3.hpp"

namespace vusk::nfs {

// Layout: bytes 0–3 hold the tag that handle_from_bytes checks, byte 4 holds the directory flag,
// and bytes 5–7 stay zero. Bytes 8–31 are the first 24 bytes of the hash. A zero byte is hashed
// between root and path as a separator.
Handle make_handle(std::string_view root, std::string_view path, bool is_dir) {
  auto hasher = vsb3::Blake3Hasher::plain();
  const std::uint8_t zero = 0;
  hasher.update(root).update(ByteSpan(&zero, 1)).update(path);
  const Bytes32 hash = hasher.finalize();
  Handle h{};
  std::memcpy(h.data(), "VUSK", 4);
  h[4] = is_dir ? 1 : 0;
  std::memcpy(h.data() + 8, hash.data(), 24);
  return h;
}

// Reads bytes 8–15 as a little-endian integer: byte 15 ends up most significant and byte 8 least.
// A zero result becomes 1, so a fileid is never 0.
std::uint64_t fileid_of(const Handle& handle) {
  std::uint64_t id = 0;
  for (int i = 7; i >= 0; --i) id = (id << 8) | handle[8 + static_cast<std::size_t>(i)];
  return id == 0 ? 1 : id;
}

std::string_view handle_bytes(const Handle& handle) {
  return {reinterpret_cast<const char*>(handle.data()), handle.size()};
}

// Accepts only exactly kHandleSize bytes that start with the tag. The remaining bytes are not
// checked here; lookup in the table decides whether the handle is known.
std::optional<Handle> handle_from_bytes(std::string_view bytes) {
  if (bytes.size() != kHandleSize || bytes.substr(0, 4) != "VUSK") return std::nullopt;
  Handle h{};
  std::memcpy(h.data(), bytes.data(), kHandleSize);
  return h;
}

std::size_t HandleTable::HashOfHandle::operator()(const Handle& h) const {
  std::size_t v = 0;
  std::memcpy(&v, h.data() + 8, sizeof v);  // already uniformly distributed
  // Mixing in byte 4 keeps a file handle and a directory handle for the same path hashing apart.
  return v ^ h[4];
}

HandleTable::HandleTable(std::string root) : root_(std::move(root)), inner_(std::make_shared<Inner>()) {
  insert(root_, true);
}

// The shared lock makes the common already-known case cheap. If two callers race to insert, both
// call insert_or_assign with the same handle and entry, so the result is the same.
Handle HandleTable::get_or_insert(std::string_view path, bool is_dir) {
  const Handle h = make_handle(root_, path, is_dir);
  {
    std::shared_lock lock(inner_->lock);
    if (inner_->map.count(h) != 0) return h;
  }
  return insert(path, is_dir);
}

Handle HandleTable::insert(std::string_view path, bool is_dir) {
  const Handle h = make_handle(root_, path, is_dir);
  HandleEntry entry{std::string(path), is_dir};
  std::unique_lock lock(inner_->lock);
  inner_->map.insert_or_assign(h, std::move(entry));
  return h;
}

std::optional<HandleEntry> HandleTable::lookup(const Handle& handle) const {
  std::shared_lock lock(inner_->lock);
  const auto it = inner_->map.find(handle);
  if (it == inner_->map.end()) return std::nullopt;
  return it->second;
}

// Only the handle of the given kind is erased, so removing a file path leaves a directory handle
// for that path in place.
void HandleTable::remove(std::string_view path, bool is_dir) {
  if (path == root_) return;
  const Handle h = make_handle(root_, path, is_dir);
  std::unique_lock lock(inner_->lock);
  inner_->map.erase(h);
}

// Trailing slashes are stripped before one "/" is added. For "//a/b" this erases "//a/b" itself,
// of either kind, and everything under "//a/b/". It leaves "//a/bc" alone.
void HandleTable::remove_subtree(std::string_view path) {
  if (path == root_) return;
  std::string prefix(path);
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  prefix.push_back('/');
  std::unique_lock lock(inner_->lock);
  std::erase_if(inner_->map, [&](const auto& kv) {
    const std::string& p = kv.second.path;
    return p == path || p.starts_with(prefix);
  });
}

// Direct children only. For dir "//a", the path "//a/x" is kept, while "//a/x/y" has a "/" past
// the prefix and is skipped. For the root "//", the prefix stays "//".
std::vector<HandleEntry> HandleTable::children_of(std::string_view dir) const {
  std::string prefix(dir);
  if (!prefix.ends_with('/')) prefix.push_back('/');
  std::vector<HandleEntry> out;
  std::shared_lock lock(inner_->lock);
  for (const auto& [h, e] : inner_->map) {
    if (e.path == dir || !e.path.starts_with(prefix)) continue;
    if (e.path.find('/', prefix.size()) != std::string::npos) continue;
    out.push_back(e);
  }
  return out;
}

}  // namespace vusk::nfs
