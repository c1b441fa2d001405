/*
 * Creates a throwaway in-memory SQLite repository whose ring0 bootstrap token is drawn fresh from
 * OpenSSL's random generator. The file also defines an idle loop type that owns a single-threaded
 * asio context.
 */
#include "vusk/fsmodel/private_repository.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <string>

#include <asio/io_context.hpp>
#include <fmt/format.h>

#include "vusk/common/fail.hpp"
#include "vusk/vuskd/repository/loop_executor_asio.hpp"
#include "vusk/vuskd/repository/sqlite_repository.hpp"

namespace vusk::fsmodel {

Result<std::shared_ptr<vuskd::repository::Repository>> open_private_repository(
    asio::io_context& io) {
  std::array<std::uint8_t, 32> random{};
  // RAND_bytes returns 1 on success; any other result fails the open instead of going on without
  // random bytes.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return fail("failed to create in-memory repository: no random bytes for its ring0 token");
  }
  vuskd::repository::SqliteOptions options;
  options.ring0_bootstrap_token.clear();
  // The 32 bytes become 64 lowercase hex characters.
  for (const std::uint8_t byte : random) options.ring0_bootstrap_token += fmt::format("{:02x}", byte);
  auto repo = vuskd::repository::SqliteRepository::new_with_phc(":memory:", std::move(options),
                                                               io.get_executor());
  if (!repo) return fail("failed to create in-memory repository: {}", repo.error().message());
  return std::move(*repo);
}

// The concurrency hint 1 tells asio that one thread will run the context.
IdleLoop::IdleLoop() : io_(std::make_unique<asio::io_context>(1)) {}
IdleLoop::~IdleLoop() = default;

}  // namespace vusk::fsmodel
