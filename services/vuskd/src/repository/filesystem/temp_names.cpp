#include "temp_names.hpp"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace vusk::vuskd::repository::temp_names {
namespace {

std::atomic<std::uint64_t> g_counter{0};

std::int64_t process_epoch() {
  static const std::int64_t epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
  return epoch;
}

// "<pid>.<epoch>." of this process: the prefix of all its temporaries.
std::string own_prefix() { return fmt::format("{}.{}.", getpid(), process_epoch()); }

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

}  // namespace

std::string next(const std::string& tmp_dir) {
  std::string out = tmp_dir;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  return out + own_prefix() + std::to_string(g_counter.fetch_add(1));
}

std::size_t remove_stale(FileOps& ops, const std::string& tmp_dir) {
  const std::string own = own_prefix();
  std::unique_ptr<DIR, DirCloser> dir(opendir(tmp_dir.c_str()));
  if (!dir) return 0;
  std::size_t removed = 0;
  while (const dirent* e = readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || name.substr(0, own.size()) == own) continue;
    // Removing while reading is fine: an entry is seen at most once.
    if (ops.unlink(fmt::format("{}/{}", tmp_dir, name)) == 0) ++removed;
  }
  return removed;
}

}  // namespace vusk::vuskd::repository::temp_names
