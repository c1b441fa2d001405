#pragma once
// Sessions over a real repository of either backend, for the cases every
// backend must answer alike: a server on a fresh repository, its key, a
// ring0 member's key, and greeted clients.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "session_requests.hpp"
#include "session_testing.hpp"
#include "vusk/testsupport/temp_dir.hpp"
#include "vusk/vuskd/repository/repository.hpp"

namespace vusk::vuskd::testing {

enum class Backend { Filesystem, Sqlite };

std::string backend_label(const ::testing::TestParamInfo<Backend>& info);

// A client after its HELLO, and the session id the greeting gave.
struct Greeted {
  TestClient client;
  std::string sid;
};

class BackendSessions : public ::testing::TestWithParam<Backend> {
 protected:
  BackendSessions();
  // The repository's subscribers may each have `subscriber_queue_limit`
  // bytes waiting.
  explicit BackendSessions(std::size_t subscriber_queue_limit);
  ~BackendSessions() override;

  Greeted greeted();
  // A request signed by the ring0 member within session `sid`.
  std::string ring0_request(std::string_view app, std::string_view data, std::string_view sid);
  // A Plex stored by Internal; returns its bytes.
  std::string store_plex(std::string_view location, std::string_view data,
                         std::string tai = tai_at(0));

  testsupport::TempDir dir_;
  // One context for the sessions and the repository's event loops and
  // relay: subscriptions own connections of the server, and all of them
  // go when it goes.
  std::unique_ptr<asio::io_context> io_;
  std::shared_ptr<void> work_;  // keeps io_ running while it is idle
  std::shared_ptr<repository::Repository> repo_;
  std::unique_ptr<SessionServer> server_;
  TestSigner repo_key_;
  TestSigner ring0_;  // the bootstrap ring0 member
};

// The typed hash text of a packet in normal form.
std::string hash_of(std::string_view packet);

#define VUSK_ON_BOTH_BACKENDS(Suite)                                                      \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite,                                              \
                           ::testing::Values(Backend::Filesystem, Backend::Sqlite),      \
                           backend_label)

}  // namespace vusk::vuskd::testing
