// Real sessions over a filesystem repository in a temporary directory.
#include <gtest/gtest.h>

#include "session_requests.hpp"
#include "session_testing.hpp"
#include "test_loops.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/testsupport/temp_dir.hpp"
#include "vusk/vuskd/repository/filesystem_repository.hpp"
#include "vusk/vuskd/repository/keys.hpp"

namespace vusk::vuskd::testing {
namespace {

// This fixture is not parameterized. Its repository runs on TestLoops in the background, and the
// server is built without an io_context.
class FilesystemSessions : public ::testing::Test {
 protected:
  FilesystemSessions() {
    loops_.run_in_background();
    // Uses default filesystem options.
    repo_ = repository::FilesystemRepository::new_with_phc(dir_.path() + "/repo", {},
                                                            loops_.executor())
                .value();
    server_ = std::make_unique<SessionServer>(repo_, make_config());
  }
  // The server goes before the repository it uses.
  ~FilesystemSessions() override {
    server_.reset();
    repo_.reset();
  }
  TestClient connect() const { return TestClient::tcp(server_->tcp_port()); }

  testsupport::TempDir dir_;
  TestLoops loops_;
  std::shared_ptr<repository::FilesystemRepository> repo_;
  std::unique_ptr<SessionServer> server_;
};

TEST_F(FilesystemSessions, GreetsAndAnswersFromAFreshRepository) {
  const std::string blob = packet::create_blob("hello").value();
  ASSERT_TRUE(repo_->store(blob, acl::Identity(acl::Internal{})));
  // A URC with empty group, app and location addresses a packet by its hash alone.
  const std::string urc = "////" + std::string(packet::read_packet_view(blob)->pkt_hash());
  const std::string repo_key = keys::ring0_default_keypair(*repo_).value().verification_key;

  TestClient client = connect();
  const std::string hello = client.roundtrip(hello_request()).value();
  // A fresh repository greets with its PHC, with its default ring0 verification key as Seal-By,
  // and with the backend name.
  EXPECT_EQ(reply_header(hello, "PHC"), "$argon2id$v=19$m=12288,t=3,p=1$");
  EXPECT_EQ(reply_header(hello, "Seal-By"), repo_key);
  EXPECT_EQ(reply_header(hello, "Vuskd-Backend"), "filesystem");
  const std::string sid = reply_header(hello, "Session-ID");

  EXPECT_EQ(client.roundtrip(anyone_request("GET", urc, sid)).value(), blob);
  const std::string head = client.roundtrip(anyone_request("HEADERS", urc, sid)).value();
  EXPECT_EQ(reply_header(head, "Seal-By"), repo_key);
  // Inside a session, Location carries the session id. Outside one, it reads
  // "localhost/stateless".
  EXPECT_EQ(reply_header(head, "Location"), "localhost/" + sid);
  // substr(4) drops the leading "////", leaving the hash. Data-Length is 5 because the Blob's data
  // is "hello".
  EXPECT_EQ(reply_data(head), kMark + ": " + urc.substr(4) + "\nData-Length: 5\n");

  // A second connection that never sends HELLO, so its requests are stateless.
  TestClient stateless = connect();
  EXPECT_EQ(stateless.roundtrip(anyone_request("GET", urc)).value(), blob);
  // The hash of seed bytes that are never stored, so GET must answer NOT_FOUND.
  const std::string missing = "////" + vsb3::t_b64a_h3_encode('B', seed_bytes(9));
  const std::string refused = stateless.roundtrip(anyone_request("GET", missing)).value();
  EXPECT_TRUE(reply_data(refused).starts_with("ERROR NOT_FOUND ")) << reply_data(refused);
  const std::string sealed = stateless.roundtrip(anyone_request("HEADERS", urc)).value();
  EXPECT_EQ(reply_header(sealed, "Location"), "localhost/stateless");
}

}  // namespace
}  // namespace vusk::vuskd::testing
