#pragma once
// The private repository a front end keeps its packets in: SQLite on
// ":memory:", never reachable from outside, used only as the Internal
// identity. Its ring0 member is bootstrapped with a fresh random token
// that nobody learns, so no built-in password guards anything.

#include <memory>

#include <asio/any_io_executor.hpp>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/repository/sqlite_repository.hpp"

namespace vusk::fsmodel {

// Opens a new private repository; its relay and event loops run on
// `executor`. Fails with "failed to create in-memory repository: {}".
Result<std::shared_ptr<vuskd::repository::SqliteRepository>> open_private_repository(
    const asio::any_io_executor& executor);

}  // namespace vusk::fsmodel
