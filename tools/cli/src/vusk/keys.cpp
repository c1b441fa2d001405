/*
 * Stores named secret keys as "<name>.secret" files in the keys subdirectory of a configuration
 * directory, and loads, saves, deletes and lists them. Load, save and delete all go through
 * key_path, so a name that is not a single path component is refused before any file call.
 * save_key writes to a unique hidden temporary file in the same directory, syncs it, and renames
 * it over the target, so the key file is replaced in one step. load_key reads the whole file into
 * buffers that are wiped afterwards, and returns the trimmed text as a Secret.
 */
#include "vusk/cli/keys.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "vusk/common/private_file.hpp"
#include "vusk/common/unique_fd.hpp"
#include "vusk/common/utf8.hpp"
#include "vusk/common/white_space.hpp"

namespace vusk::cli::keys {
namespace {

// Formats the message as "<what>: <strerror(err)>" and returns it as an I/O error.
CliError os_error(std::string_view what, int err) {
  return CliError::io(fmt::format("{}: {}", what, std::strerror(err)));
}

std::string keys_dir(std::string_view config_dir) { return fmt::format("{}/keys", config_dir); }

// mkdir -p with mode 0777 before the mask.
CliResult<void> make_dirs(const std::string& path) {
  // Creates every prefix that ends just before a '/', then the full path. Starting at index 1
  // skips the empty prefix of an absolute path. For "/a/b" the calls are mkdir("/a") and then
  // mkdir("/a/b"). EEXIST is not an error, so a chain that already exists passes.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at != path.size() && path[at] != '/') continue;
    const std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      return cli_fail(os_error(fmt::format("cannot create directory {}", prefix), errno));
    }
  }
  return {};
}

// Per-process sequence number. Together with the process id, it gives each save_key call its own
// temporary file name. It is atomic so that threads can each take a distinct number.
std::atomic<unsigned> temp_counter{0};

}  // namespace

// Accepts any name that stays one path component. Empty, ".", ".." and names containing '/' or
// '\\' are refused. So "work" maps to "<config_dir>/keys/work.secret", while "../x" fails. Other
// characters, including a leading dot, pass.
CliResult<std::string> key_path(std::string_view config_dir, std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos) {
    return plain_fail("invalid key name");
  }
  return fmt::format("{}/{}.secret", keys_dir(config_dir), name);
}

namespace {

// The whole file, in a buffer that is wiped whatever happens. A key is far
// smaller than the first reservation, so no grown-out copy is left behind.
CliResult<Secret> read_key_file(const std::string& path, int fd) {
  // Keeps both the growing text and the read buffer in one object, so the destructor wipes them on
  // every return path, including the error returns inside the loop.
  struct Wiped {
    std::string text;
    char buffer[4096];
    ~Wiped() {
      wipe_string(text);
      wipe_memory(buffer, sizeof buffer);
    }
  } read;
  read.text.reserve(sizeof read.buffer);
  for (;;) {
    const ssize_t n = ::read(fd, read.buffer, sizeof read.buffer);
    // A read interrupted by a signal is retried rather than reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cli_fail(os_error(path, errno).add_context("failed to read key file"));
    if (n == 0) break;
    read.text.append(read.buffer, static_cast<std::size_t>(n));
    // Caps the file at 1 MiB. The check runs after each append, so at most one buffer past the cap
    // is read before failing.
    if (read.text.size() > 1024 * 1024) {
      return cli_fail(CliError::io("key file too large").add_context("failed to read key file"));
    }
  }
  // Non-UTF-8 content is refused before trimming. The Secret is built from trim_white_space of the
  // text, not the raw bytes.
  if (!is_valid_utf8(read.text)) {
    return cli_fail(CliError::io("stream did not contain valid UTF-8")
                        .add_context("failed to read key file"));
  }
  return Secret(trim_white_space(read.text));
}

}  // namespace

CliResult<Secret> load_key(std::string_view config_dir, std::string_view name) {
  VUSK_ASSIGN_OR_RETURN(const std::string path, key_path(config_dir, name));
  struct stat st;
  // Any stat failure is reported as "key '<name>' not found" rather than as an OS error. A failing
  // open afterwards keeps the OS reason.
  if (::stat(path.c_str(), &st) != 0) return plain_fail(fmt::format("key '{}' not found", name));
  // O_CLOEXEC keeps the descriptor from passing into programs started by exec.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return cli_fail(os_error(path, errno).add_context("failed to read key file"));
  return read_key_file(path, fd.get());
}

CliResult<void> save_key(std::string_view config_dir, std::string_view name,
                         std::string_view text) {
  VUSK_ASSIGN_OR_RETURN(const std::string path, key_path(config_dir, name));
  const std::string dir = keys_dir(config_dir);
  // Creates the configuration directory chain first, then the keys directory with 0700. The chmod
  // follows because mkdir's mode is masked and an existing directory keeps its old mode.
  VUSK_TRY(make_dirs(std::string(config_dir)));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return cli_fail(os_error(fmt::format("cannot create directory {}", dir), errno));
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return cli_fail(os_error(fmt::format("cannot restrict directory {}", dir), errno));
  }
  // The hidden name ".<name>.secret.tmp.<pid>.<n>" is in the same directory, so rename does not
  // cross file systems. list_keys skips it, because its last extension is a number, not "secret".
  const std::string temp =
      fmt::format("{}/.{}.secret.tmp.{}.{}", dir, name, ::getpid(), temp_counter++);
  UniqueFd fd = open_private_file(temp, O_WRONLY | O_EXCL);
  if (!fd) return cli_fail(os_error(temp, errno));
  // Every failure after the temporary file exists goes through this, so the partial file is
  // unlinked before the error is returned.
  auto remove_temp = [&](CliError error) {
    ::unlink(temp.c_str());
    return cli_fail(std::move(error));
  };
  std::string_view rest = text;
  // Loops until every byte is written, since write may take fewer bytes than asked. EINTR retries,
  // and a zero-byte write is turned into EIO so the loop cannot spin.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return remove_temp(os_error(temp, n < 0 ? errno : EIO));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The data is synced before the rename, so the new name never points at unsynced contents. The
  // descriptor is closed before renaming.
  if (::fsync(fd.get()) != 0) return remove_temp(os_error(temp, errno));
  fd.reset();
  // rename replaces an existing key of the same name in one step.
  if (::rename(temp.c_str(), path.c_str()) != 0) return remove_temp(os_error(path, errno));
  // Make the rename itself durable.
  UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure to open or sync the directory is ignored, because the key is already in place.
  if (dir_fd) (void)::fsync(dir_fd.get());
  return {};
}

CliResult<void> delete_key(std::string_view config_dir, std::string_view name) {
  VUSK_ASSIGN_OR_RETURN(const std::string path, key_path(config_dir, name));
  struct stat st;
  // Uses the same not-found rule as load_key.
  if (::stat(path.c_str(), &st) != 0) return plain_fail(fmt::format("key '{}' not found", name));
  if (::unlink(path.c_str()) != 0) {
    return cli_fail(os_error(path, errno).add_context("failed to delete key"));
  }
  return {};
}

CliResult<std::vector<std::string>> list_keys(std::string_view config_dir) {
  const std::string dir = keys_dir(config_dir);
  struct stat st;
  // A missing keys directory means there are no keys yet, so the result is an empty list, not an
  // error.
  if (::stat(dir.c_str(), &st) != 0) return std::vector<std::string>{};
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return cli_fail(os_error(dir, errno));
  std::vector<std::string> names;
  for (;;) {
    // errno is cleared before each readdir, because a null return means either the end of the
    // directory (errno still 0) or an error (errno set). The handle is closed in both cases.
    errno = 0;
    const dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      const int err = errno;
      ::closedir(handle);
      if (err != 0) return cli_fail(os_error(dir, err));
      break;
    }
    const std::string_view file = entry->d_name;
    const auto dot = file.rfind('.');
    // Keeps only names ending in ".secret" with a non-empty stem. "a.b.secret" gives "a.b".
    // ".secret" (dot at 0) and "notes.txt" are skipped, and so is any stem that is not valid
    // UTF-8.
    if (dot == std::string_view::npos || dot == 0) continue;
    if (file.substr(dot + 1) != "secret") continue;
    const std::string_view stem = file.substr(0, dot);
    if (!is_valid_utf8(stem)) continue;
    names.emplace_back(stem);
  }
  // Sorting makes the output independent of directory order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vusk::cli::keys
