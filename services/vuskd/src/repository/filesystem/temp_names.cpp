#include "temp_names.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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

// The pid, asked of the system once per process rather than once per name:
// only a fork changes it, and the child asks again.
std::atomic<pid_t> g_pid{0};

pid_t own_pid() {
  pid_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static const bool forget_in_child = [] {
    return pthread_atfork(nullptr, nullptr, [] { g_pid.store(0, std::memory_order_relaxed); }) == 0;
  }();
  pid = getpid();
  // Without the fork hook nothing would tell a child to ask again.
  if (forget_in_child) g_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

// "<pid>.<epoch>." of this process: the prefix of all its temporaries.
std::string own_prefix() { return fmt::format("{}.{}.", own_pid(), process_epoch()); }

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// ".<digits>.<digits>.<digits>": a name `next_beside` gives.
bool is_link_temp(std::string_view name) {
  if (name.size() < 2 || name[0] != '.') return false;
  int dots = 0;
  bool digit_before = false;
  for (const char c : name.substr(1)) {
    if (c == '.') {
      if (!digit_before) return false;
      ++dots;
      digit_before = false;
    } else if (c >= '0' && c <= '9') {
      digit_before = true;
    } else {
      return false;
    }
  }
  return dots == 2 && digit_before;
}

// Where a directory of the index stands: its entries may be link
// temporaries in all but a location directory (whose own "|" is entered).
enum class Place { Location, Bar, Plex, Seal, Key };

}  // namespace

std::string next_beside(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  return fmt::format("{}/.{}{}", dir, own_prefix(), g_counter.fetch_add(1));
}

std::size_t remove_stale_links(FileOps& ops, const std::string& index_dir) {
  const std::string own = fmt::format(".{}", own_prefix());
  std::size_t removed = 0;
  // Explicit stack: location paths may nest deeper than recursion should.
  std::vector<std::pair<std::string, Place>> todo{{index_dir, Place::Location}};
  while (!todo.empty()) {
    auto [path, place] = std::move(todo.back());
    todo.pop_back();
    std::unique_ptr<DIR, DirCloser> dir(opendir(path.c_str()));
    if (!dir) continue;
    while (const dirent* e = readdir(dir.get())) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (fstatat(dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_LNK && place != Place::Location && is_link_temp(name) &&
          name.substr(0, own.size()) != own) {
        if (ops.unlink(fmt::format("{}/{}", path, name)) == 0) ++removed;
        continue;
      }
      if (type != DT_DIR) continue;
      std::optional<Place> next;
      switch (place) {
        case Place::Location: next = name == "|" ? Place::Bar : Place::Location; break;
        case Place::Bar:
          if (name == "plex") next = Place::Plex;
          if (name == "seal") next = Place::Seal;
          break;
        case Place::Seal: next = Place::Key; break;
        case Place::Plex:
        case Place::Key: break;  // version directories hold no links
      }
      if (next) todo.emplace_back(fmt::format("{}/{}", path, name), *next);
    }
  }
  return removed;
}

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
