// get --repo against a real vuskd started by the test harness.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peers.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/signer.hpp"
#include "vusk/client/target_spec.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/temp_dir.hpp"
#include "vusk/vsb3/schnorr.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::tolvd::testing {
namespace {

// Generated on the first call and kept in a function-local static, so every tolvd run in this file
// gets the same key.
std::string key() {
  static const std::string k = vsb3::t_b64a_h3_encode('&', vsb3::generate_key());
  return k;
}

// The packet a GET of `urc` gives, read as anyone.
std::string get_packet(const testsupport::Daemon& daemon, const std::string& urc) {
  // Connects to the daemon's TCP endpoint as the anonymous signer and returns the raw bytes of the
  // single reply. Any failure is recorded with EXPECT and yields "", so the caller's read_packet
  // then fails; ASSERT cannot be used here because the function returns a value.
  auto via = client::parse_via(daemon.endpoint("tcp"));
  EXPECT_TRUE(via);
  auto connection = client::connect(*via, client::Signer::anyone());
  EXPECT_TRUE(connection) << connection.error().to_string();
  if (!connection) return "";
  EXPECT_TRUE(connection->send("\xF0\x9F\x96\xA7GET", urc));
  auto reply = connection->read_packet_bytes();
  EXPECT_TRUE(reply) << reply.error().to_string();
  return reply ? *reply : "";
}

// Each test gets its own vuskd on an ephemeral TCP port and a StaticServer serving the 11-byte
// f.bin from a fresh temp directory.
class TolvdRepo : public ::testing::Test {
 protected:
  // body_ is declared before root_ and server_, so it is already initialized when the body writes
  // it. The server is started only after the file exists.
  TolvdRepo()
      : daemon_(testsupport::DaemonOptions{VUSK_VUSKD_PATH, {"tcp+127.0.0.1:0"}, {}, {}}),
        root_("vusk-tolvd-repo-root") {
    root_.write_file("f.bin", body_);
    server_ = std::make_unique<StaticServer>(root_.path());
  }
  // With threshold 4 and chunk size 4, the 11-byte body is split into "0123", "4567" and "89a".
  // Index 9 is the --repo endpoint, which SignerAndTargetFailures overwrites. The -o path must
  // stay uncreated, because the result goes to the repo.
  std::vector<std::string> get_args() const {
    return {"get", "--key", key(), "--insecure", "--chunk-threshold", "4", "--chunk-size", "4",
            "--repo", daemon_.endpoint("tcp"), "-o", root_.path() + "/not-written",
            "127.0.0.1:" + std::to_string(server_->port()) + "/f.bin"};
  }

  const std::string body_ = "0123456789a";
  testsupport::Daemon daemon_;
  testsupport::TempDir root_;
  std::unique_ptr<StaticServer> server_;
};

TEST_F(TolvdRepo, ChunkedResponseStoredAndReadBack) {
  // A successful store is silent on both streams and leaves the -o file unwritten.
  const ProgramRun run = run_tolvd(get_args(), {"VUSK_SIGNER=ring1:ring0|quaz"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_NE(::access((root_.path() + "/not-written").c_str(), F_OK), 0);

  const std::string coordinate =
      "//u/http+insecure/127.0.0.1:" + std::to_string(server_->port()) + "/f.bin";
  auto manifest = packet::read_packet(get_packet(daemon_, coordinate));
  ASSERT_TRUE(manifest);
  std::string content;
  for (const auto& h : manifest->unpack().custom_headers()) {
    if (h.name != "Chunk+Link") continue;
    // The value has the form "<start>..<end> <hash>", and the hash follows the first space. With
    // no space, npos + 1 wraps to 0 and the whole value is used.
    const std::string hash(h.value.substr(h.value.find(' ') + 1));
    // "////" + hash addresses a stored blob by its hash.
    auto blob = packet::read_packet(get_packet(daemon_, "////" + hash));
    ASSERT_TRUE(blob) << hash;
    // Chunk data is appended in header order, so the manifest order must rebuild the body exactly.
    content += blob->data();
  }
  EXPECT_EQ(content, body_);
}

TEST_F(TolvdRepo, AnyoneMayNotStore) {
  // The anonymous signer is turned away by the daemon when it tries to store. The first 30 bytes
  // of stderr name the failing step and the status.
  const ProgramRun run = run_tolvd(get_args(), {"VUSK_SIGNER=anyone"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.substr(0, 30), "error: store packet: FORBIDDEN") << run.err;
}

TEST_F(TolvdRepo, SignerAndTargetFailures) {
  ProgramRun run = run_tolvd(get_args(), {"VUSK_SIGNER=ring9:x|hunter2"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.substr(0, 26), "error: parse VUSK_SIGNER: ") << run.err;
  // The text after '|' in a malformed VUSK_SIGNER must not be echoed in the error.
  EXPECT_EQ(run.err.find("hunter2"), std::string::npos) << run.err;
  std::vector<std::string> args = get_args();
  // Index 9 is the --repo value; a UDP endpoint on port 1 cannot be connected to.
  args[9] = "udp+127.0.0.1:1";
  run = run_tolvd(args, {"VUSK_SIGNER=anyone"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.substr(0, 38), "error: connect to repo udp+127.0.0.1:1") << run.err;
}

}  // namespace
}  // namespace vusk::tolvd::testing
