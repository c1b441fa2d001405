/*
 * Turns start-up settings into an open repository. choose_backend picks the backend from the
 * --memory flag and VUSKD_BACKEND. create_repository then builds an in-memory SQLite, an on-disk
 * SQLite or a filesystem repository, and options_of gives each the same PHC, ring0 bootstrap token
 * and subscriber queue limit. Once a repository is open, check_phc compares a --phc option with
 * the PHC it stores. All messages go to one lazily created named logger.
 */
#include "instance/create_repository.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/common/os_error.hpp"
#include "vusk/vuskd/repository/bootstrap.hpp"
#include "vusk/vuskd/repository/filesystem_repository.hpp"
#include "vusk/vuskd/repository/sqlite_repository.hpp"

namespace vusk::vuskd::instance {
namespace {

// The static local is created on the first call and returned by reference afterwards, so the named
// logger is looked up once.
const std::shared_ptr<spdlog::logger>& instance_log() {
  static const auto log = vusk::log::get("vuskd::instance");
  return log;
}

// `lower` must already be lowercase. Only A to Z in `text` are folded, so "SQLite" matches
// "sqlite", while surrounding spaces or non-ASCII letters make the texts differ. Differing lengths
// fail before any character is compared.
bool equals_folded(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Each call with an absent token logs the warning again, and options_of calls this once per
// repository it builds.
std::string token_or_default(const std::optional<std::string>& token) {
  if (token) return *token;
  vusk::log::warn(*instance_log(),
                  "Using the default ring0 bootstrap token; set --ring0-bootstrap-token or "
                  "VUSKD_RING0_BOOTSTRAP_TOKEN");
  return std::string(repository::bootstrap::kDefaultRing0Token);
}

// Instantiated with SqliteOptions or FilesystemOptions. The template needs only the three fields
// it assigns, so both backends receive identical values.
template <class Options>
Options options_of(const RepositorySettings& settings) {
  Options options;
  options.phc = settings.phc;
  options.ring0_bootstrap_token = token_or_default(settings.ring0_bootstrap_token);
  options.subscriber_queue_limit = settings.subscriber_queue_limit;
  return options;
}

}  // namespace

// The flag takes precedence over the environment. For example, "MEMORY" gives Memory, "Sqlite"
// gives Sqlite, and "postgres" or " sqlite" gives Filesystem.
Backend choose_backend(bool memory_flag, const std::optional<std::string>& backend_env) {
  if (memory_flag) return Backend::Memory;
  if (!backend_env) return Backend::Filesystem;
  if (equals_folded(*backend_env, "memory")) return Backend::Memory;
  if (equals_folded(*backend_env, "sqlite")) return Backend::Sqlite;
  return Backend::Filesystem;
}

Result<std::shared_ptr<repository::Repository>> create_repository(
    const RepositorySettings& settings, const repository::LoopExecutor& executor) {
  using repository::SqliteOptions;
  using repository::SqliteRepository;
  switch (settings.backend) {
    case Backend::Memory: {
      vusk::log::info(*instance_log(), "Using SQLite backend: :memory:");
      // ":memory:" is SQLite's in-memory database, so this backend writes nothing under
      // settings.dir.
      VUSK_ASSIGN_OR_RETURN(auto repo,
                            SqliteRepository::new_with_phc(
                                ":memory:", options_of<SqliteOptions>(settings), executor));
      // Converts to the Repository interface; a constructor error has already been returned
      // unchanged by the macro above.
      return std::shared_ptr<repository::Repository>(std::move(repo));
    }
    case Backend::Sqlite: {
      struct stat st {};
      // The directory is created only when stat fails; an existing path is used as it stands.
      if (::stat(settings.dir.c_str(), &st) != 0) {
        // Parents as usual; the directory itself owner-only, as it will
        // hold the signing key.
        const std::filesystem::path dir(settings.dir);
        std::error_code ec;
        // Errors creating the parents are collected in ec and ignored; a failure that matters
        // surfaces as the mkdir error below.
        if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
        // EEXIST counts as success, which covers the directory appearing between the stat above
        // and this call.
        if (::mkdir(settings.dir.c_str(), 0700) != 0 && errno != EEXIST) {
          return fail("{}", os_error_text(errno));
        }
      }
      const std::string path = (std::filesystem::path(settings.dir) / "vusk.db").string();
      vusk::log::info(*instance_log(), "Using SQLite backend: {}", path);
      VUSK_ASSIGN_OR_RETURN(
          auto repo,
          SqliteRepository::new_with_phc(path, options_of<SqliteOptions>(settings), executor));
      return std::shared_ptr<repository::Repository>(std::move(repo));
    }
    // Filesystem leaves the switch and runs the code after it.
    case Backend::Filesystem: break;
  }
  vusk::log::info(*instance_log(), "Using filesystem backend: {}", settings.dir);
  VUSK_ASSIGN_OR_RETURN(auto repo,
                        repository::FilesystemRepository::new_with_phc(
                            settings.dir, options_of<repository::FilesystemOptions>(settings),
                            executor));
  return std::shared_ptr<repository::Repository>(std::move(repo));
}

Result<void> check_phc(const std::optional<std::string>& phc_option,
                       const std::shared_ptr<const std::string>& stored) {
  // There is nothing to compare when either side is absent, and an exact text match passes without
  // parsing.
  if (!phc_option || !stored || *stored == *phc_option) return {};
  // The same parameters written another way are the same PHC.
  auto wanted = repository::bootstrap::parse_phc(*phc_option);
  auto have = repository::bootstrap::parse_phc(*stored);
  // If either side fails to parse, the texts already differ, so the result is a mismatch.
  if (wanted && have && *wanted == *have) return {};
  return fail(
      "PHC mismatch: --phc '{}' differs from stored '{}'. PHC is set at repository creation "
      "time and cannot be changed.",
      *phc_option, *stored);
}

}  // namespace vusk::vuskd::instance
