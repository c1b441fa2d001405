/*
 * Sets up the fixture for session tests that run on either repository backend. It opens a fresh
 * SQLite or filesystem repository in a temporary directory on a single io_context, starts a
 * SessionServer over that repository, and reads the repository's default ring0 keypair to sign
 * requests. The helpers open a TCP client and greet it to get a session id, seal ring0 requests
 * inside that session, and store Plex packets as Internal. Teardown runs in a fixed order so that
 * nothing outlives the context it runs on.
 */
#include "session_backends.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "ring0_login.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/vuskd/repository/bootstrap.hpp"
#include "vusk/vuskd/repository/filesystem_repository.hpp"
#include "vusk/vuskd/repository/keys.hpp"
#include "vusk/vuskd/repository/loop_executor_asio.hpp"
#include "vusk/vuskd/repository/sqlite_repository.hpp"

namespace vusk::vuskd::testing {
namespace {

// Both backends get the same executor and queue limit. The store sits under `dir` as "repo.db" for
// SQLite and as "repo" for the filesystem.
std::shared_ptr<repository::Repository> open_backend(Backend backend, const std::string& dir,
                                                     const asio::any_io_executor& executor,
                                                     std::size_t subscriber_queue_limit) {
  // Any parameter other than Sqlite falls through to the filesystem backend.
  if (backend == Backend::Sqlite) {
    repository::SqliteOptions options;
    options.subscriber_queue_limit = subscriber_queue_limit;
    return repository::SqliteRepository::new_with_phc(dir + "/repo.db", std::move(options),
                                                      executor)
        .value();
  }
  repository::FilesystemOptions options;
  options.subscriber_queue_limit = subscriber_queue_limit;
  return repository::FilesystemRepository::new_with_phc(dir + "/repo", std::move(options),
                                                        executor)
      .value();
}

}  // namespace

// Gives gtest a readable suffix for each instantiated test, such as "Backends/Suite.Name/Sqlite".
std::string backend_label(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Sqlite ? "Sqlite" : "Filesystem";
}

// Reads the hash from the packet's own parsed view instead of computing it. The `value()` call
// assumes the bytes parse as a packet.
std::string hash_of(std::string_view packet) {
  return std::string(packet::read_packet_view(packet).value().pkt_hash());
}

// Delegates with the segment default queue limit.
BackendSessions::BackendSessions() : BackendSessions(segment::kSubscriberQueueLimit) {}

// The work guard is stored as shared_ptr<void>. Dropping it in the destructor lets the context's
// run loop return once it has no work left.
BackendSessions::BackendSessions(std::size_t subscriber_queue_limit)
    : io_(std::make_unique<asio::io_context>()),
      work_(std::make_shared<asio::executor_work_guard<asio::io_context::executor_type>>(
          asio::make_work_guard(*io_))) {
  // GetParam is already usable in a TestWithParam constructor, so the backend is chosen before any
  // test body runs.
  repo_ = open_backend(GetParam(), dir_.path(), io_->get_executor(), subscriber_queue_limit);
  server_ = std::make_unique<SessionServer>(*io_, repo_, make_config());
  // `repo_key_` and `ring0_` both come from the bootstrap ring0 keypair. `ring0_` is that key's
  // login as the ring0 member.
  const keys::KeyPair pair = keys::ring0_default_keypair(*repo_).value();
  repo_key_ = TestSigner{pair.signing_key, pair.verification_key};
  ring0_ = ring0_login(pair.verification_key);
}

// The server stops first so that no session starts new work. Then the guard is released, and the
// repository and server are destroyed before the context they run on.
BackendSessions::~BackendSessions() {
  server_->stop();
  work_.reset();
  repo_.reset();
  server_.reset();
  io_.reset();
}

// Each call opens a new TCP connection, sends HELLO, and keeps the Session-ID header of the reply.
Greeted BackendSessions::greeted() {
  TestClient client = TestClient::tcp(server_->tcp_port());
  const std::string sid = reply_header(client.roundtrip(hello_request()).value(), "Session-ID");
  return Greeted{std::move(client), sid};
}

// The request is signed by ring0 in group "repo" at location "localhost/ring0/<sid>". Its TAI is
// left unset, so the current time is used.
std::string BackendSessions::ring0_request(std::string_view app, std::string_view data,
                                           std::string_view sid) {
  return seal_request({std::string(app), std::string(data), fmt::format("localhost/ring0/{}", sid),
                       "repo", std::nullopt, ring0_});
}

// A failed store is recorded by EXPECT_TRUE, but the packet bytes are still returned to the
// caller.
std::string BackendSessions::store_plex(std::string_view location, std::string_view data,
                                        std::string tai) {
  std::string plex = packet::create_plex("g", "a", location, tai, {}, data).value();
  EXPECT_TRUE(repo_->store(plex, acl::Identity(acl::Internal{})));
  return plex;
}

}  // namespace vusk::vuskd::testing
