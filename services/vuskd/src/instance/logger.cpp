/*
 * Sets up the daemon's logging. open_log_file picks and opens the log file for appending, together
 * with a close-on-exec duplicate. vusk_log_filter expands a VUSK_LOG level into one SPDLOG_LEVEL
 * entry per library. init_logger first rewrites those environment variables, then installs an
 * FdSink that writes each formatted record to the chosen descriptor or to standard error.
 * Environment values that are not valid UTF-8 read as unset.
 */
#include "instance/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "vusk/common/log.hpp"
#include "vusk/common/os_error.hpp"
#include "vusk/common/private_file.hpp"
#include "vusk/common/utf8.hpp"

namespace vusk::vuskd::instance {
namespace {

// The libraries whose loggers VUSK_LOG sets, in this order.
constexpr const char* kLibraries[] = {"vusk_packet", "vuskd", "vusk_client", "vsb3"};

// Writes each record straight to a descriptor the sink does not own.
class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

 protected:
  // Formats the record into a local buffer, then loops because write may accept fewer bytes than
  // asked. EINTR retries; any other failure or a zero-byte write drops the rest of the record.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const char* data = formatted.data();
    std::size_t left = formatted.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to report a failing log
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // There is nothing to flush, because the sink keeps no buffer between records.
  void flush_() override {}

 private:
  // Not owned: the sink never closes this descriptor, so it has to stay open as long as the logger
  // can write.
  int fd_;
};

// An unset value and a value that is not valid UTF-8 both read as absent.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

Result<UniqueFd> open_append(const std::string& path, std::string context) {
  // open_private_file creates the file when it is missing, and O_APPEND puts every write at the
  // current end of the file.
  UniqueFd fd = open_private_file(path, O_WRONLY | O_APPEND);
  if (!fd) return Unexpected(Error(os_error_text(errno)).add_context(std::move(context)));
  return fd;
}

}  // namespace

Result<std::optional<LogFile>> open_log_file(const std::optional<std::string>& log_option,
                                             bool daemon, const std::string& repo_dir) {
  LogFile file;
  if (log_option) {
    VUSK_ASSIGN_OR_RETURN(file.fd,
                          open_append(*log_option,
                                      fmt::format("failed to open log file: {}", *log_option)));
  } else if (daemon) {
    std::string path = repo_dir;
    // A slash is added only when missing, so "/srv/repo" and "/srv/repo/" both give
    // "/srv/repo/log.current"; an empty directory gives the relative path "log.current".
    if (!path.empty() && path.back() != '/') path += '/';
    path += "log.current";
    VUSK_ASSIGN_OR_RETURN(
        file.fd, open_append(path, fmt::format("failed to open default log file: {}", path)));
  } else {
    return std::optional<LogFile>();
  }
  // F_DUPFD_CLOEXEC duplicates the descriptor with close-on-exec already set. On failure `file`
  // goes out of scope and closes the original descriptor.
  file.dup = UniqueFd(::fcntl(file.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!file.dup) return Unexpected(Error(os_error_text(errno)));
  return std::optional<LogFile>(std::move(file));
}

// Example: level "debug" with filter "warn" gives
// "warn,vusk_packet=debug,vuskd=debug,vusk_client=debug,vsb3=debug"; with no filter the leading
// "warn," is dropped.
std::string vusk_log_filter(const std::optional<std::string>& filter, const std::string& vusk_log) {
  std::string entries;
  for (const char* name : kLibraries) {
    if (!entries.empty()) entries += ',';
    entries += fmt::format("{}={}", name, vusk_log);
  }
  return filter ? *filter + "," + entries : entries;
}

void init_logger(int fd, bool daemon) {
  // Only daemon mode with neither variable set gets the info default; a user's SPDLOG_LEVEL alone
  // is left untouched.
  if (daemon && !env_text("VUSK_LOG") && !env_text("SPDLOG_LEVEL")) {
    ::setenv("VUSK_LOG", "info", 1);
  }
  // VUSK_LOG, whether the user's or the one just set, is appended to the existing SPDLOG_LEVEL, so
  // the per-library entries come last.
  if (auto level = env_text("VUSK_LOG")) {
    ::setenv("SPDLOG_LEVEL", vusk_log_filter(env_text("SPDLOG_LEVEL"), *level).c_str(), 1);
  }
  // Any negative fd means standard error.
  auto sink = std::make_shared<FdSink>(fd >= 0 ? fd : STDERR_FILENO);
  vusk::log::install(std::move(sink));
}

}  // namespace vusk::vuskd::instance
