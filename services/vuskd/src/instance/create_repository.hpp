#pragma once
// The storage backend of a start: in-memory SQLite (--memory, or
// VUSKD_BACKEND "memory"), SQLite in <dir>/vusk.db (VUSKD_BACKEND
// "sqlite"), else the filesystem tree at <dir>. VUSKD_BACKEND is compared
// with ASCII letters folded, never trimmed.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "vusk/common/result.hpp"
#include "vusk/segment/send_queue.hpp"
#include "vusk/vuskd/repository/loop_executor.hpp"
#include "vusk/vuskd/repository/repository.hpp"

namespace vusk::vuskd::instance {

enum class Backend { Filesystem, Sqlite, Memory };

// `backend_env` is VUSKD_BACKEND's value, absent when unset or not text.
Backend choose_backend(bool memory_flag, const std::optional<std::string>& backend_env);

struct RepositorySettings {
  std::string dir;                                 // canonical repository directory
  std::optional<std::string> phc;                  // --phc
  std::optional<std::string> ring0_bootstrap_token;  // absent: the default, with a warning
  Backend backend = Backend::Filesystem;
  // Bytes one watch, audit or stream subscriber may have waiting.
  std::size_t subscriber_queue_limit = segment::kSubscriberQueueLimit;
};

// Opens (creating when new) the repository; its event loops run on
// `executor`. The constructor's error is the result unchanged.
Result<std::shared_ptr<repository::Repository>> create_repository(
    const RepositorySettings& settings, const repository::LoopExecutor& executor);

// "PHC mismatch: ..." when `phc_option` is given and differs from a stored
// PHC (compared as m, t, p when both parse); success when either is absent.
Result<void> check_phc(const std::optional<std::string>& phc_option,
                       const std::shared_ptr<const std::string>& stored);

}  // namespace vusk::vuskd::instance
