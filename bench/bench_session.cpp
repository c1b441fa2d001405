// Sessions: a HEADERS round trip on one TCP loopback session beside the
// signature work every such request needs (one Seal verified, one signed),
// and requests per second of 1 and 8 concurrent sessions.
//
// Ratios: BM_Session_HeadersRoundTrip / BM_Session_Anchor_VerifyPlusSign
// (goal <= 1.5); BM_Session_Throughput/threads:8 / .../threads:1 (goal >= 4
// on 8 cores).
#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "session_testing.hpp"
#include "vusk/common/fail.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"

namespace {

using namespace vusk;
using vuskd::testing::SessionServer;
using vuskd::testing::TestClient;

// Prefix added to the HEADERS and HELLO app names and to the start that every accepted HEADERS
// reply must have; its bytes are sent as they are.
const std::string kMark = "\xF0\x9F\x96\xA7";
// Root of the key listings the constructor registers; add() also files the repository Seal under
// this root plus its verification key, so the listing paths and the packet paths share one prefix.
const std::string kKeys = "//repo/admin/ring1/ring0/keys/|/seal/";

// A read-only repository: packets by hash and the repository key listing;
// safe for any number of sessions at once.
class BenchRepository final : public vuskd::repository::Repository {
 public:
  // Creates all state here: one key pair, a Seal at repo/admin/ring1/ring0/keys carrying the
  // signing key in a Secret-Key header, and a 1 KiB Blob. No method after construction writes to
  // the maps, so concurrent sessions only read them.
  BenchRepository() {
    const packet::KeyTexts key = packet::generate_signing_verifying_pair();
    const std::string tai(packet::Tai::now().text());
    // The Seal's hash is kept so the innermost listing can name it.
    const std::string hash =
        add(packet::create_seal(key.signing_key, "repo", "admin", "ring1/ring0/keys", tai,
                                {{"Secret-Key", key.signing_key}}, "")
                .value(),
            key.verification_key);
    // The listings a repository key lookup walks: keys, their TAIs, hashes.
    lists_[kKeys] = {key.verification_key + "/"};
    // The second level lists the key's one TAI and the third lists the Seal hash under that TAI.
    // Each entry of the first two levels ends in a slash, so appending it to its own path gives
    // the next listing path.
    lists_[kKeys + key.verification_key + "/"] = {tai + "/"};
    lists_[kKeys + key.verification_key + "/" + tai + "/"] = {hash};
    // With an empty seal key the Blob is filed only by its hash, which blob() returns for the
    // HEADERS request body.
    blob_ = add(packet::create_blob(std::string(1024, 'x')).value(), "");
  }
  const std::string& blob() const { return blob_; }

  // Every identity is accepted, so the permission answers below depend only on whether the
  // identity is internal.
  Result<void> authenticate(vuskd::acl::Identity&) override { return {}; }
  std::shared_ptr<const std::string> get_repo_name() override { return name_; }
  std::shared_ptr<const std::string> get_repo_phc() override { return nullptr; }
  Result<void> store(std::string_view, const vuskd::acl::Identity&) override {
    return fail("read-only");
  }
  // A hash URC is looked up by its first target part and any other URC by its full text, which for
  // the key Seal is kKeys plus the verification key. For example, a hash URC of the Blob finds
  // blob_'s bytes, and any other key gives NotFound.
  Result<std::string> get(const packet::URC& urc, const vuskd::acl::Identity&) override {
    const auto parts = urc.target_parts();
    std::string key = urc.text();
    if (urc.method() == packet::UrcMethod::Hash) key = std::string(parts.at(0));
    if (auto it = packets_.find(key); it != packets_.end()) return it->second;
    return fail(ErrorCode::NotFound, "Packet not found");
  }
  Result<std::vector<std::string>> list(const packet::URC& urc,
                                        const vuskd::acl::Identity&) override {
    // An unknown listing path gives an empty list, not an error.
    if (auto it = lists_.find(urc.text()); it != lists_.end()) return it->second;
    return std::vector<std::string>();
  }
  Result<std::vector<std::string>> tips(const packet::URC&, const vuskd::acl::Identity&) override {
    return std::vector<std::string>();
  }
  Result<void> detach(std::string_view, const vuskd::acl::Identity&) override {
    return fail("read-only");
  }
  Result<void> subscribe_watch(std::unique_ptr<segment::SubscriberOutput>,
                               std::unique_ptr<packet::PacketFramer>, std::string_view,
                               const vuskd::acl::Identity&) override {
    return fail("no");
  }
  Result<void> subscribe_audit(std::unique_ptr<segment::SubscriberOutput>,
                               std::unique_ptr<packet::PacketFramer>, std::string_view,
                               const vuskd::acl::Identity&) override {
    return fail("no");
  }
  // Aborts the process, so no benchmark path may reach the stream relay.
  segment::StreamRelay& stream_relay() override { std::abort(); }
  // Only internal identities count as ring0 or pass a permission check.
  bool is_ring0(const vuskd::acl::Identity& identity) override { return identity.is_internal(); }
  Result<bool> check_permission(const vuskd::acl::Identity& identity, vuskd::acl::AclOperation,
                                std::string_view) override {
    return identity.is_internal();
  }
  Result<vuskd::acl::Ring1Config> get_ring1_config(std::string_view) override {
    return fail("none");
  }
  Result<vuskd::acl::Ring2Config> get_ring2_config(std::string_view) override {
    return fail("none");
  }
  std::string_view backend_name() override { return "bench"; }

 private:
  // The hash is taken before the bytes are moved into packets_. A non-empty seal_key first stores
  // a copy under kKeys plus that key, so the Seal is found by hash and by key path.
  std::string add(std::string bytes, const std::string& seal_key) {
    const std::string hash(packet::Packet::from_trusted_view(bytes).pkt_hash());
    if (!seal_key.empty()) packets_[kKeys + seal_key] = bytes;
    packets_[hash] = std::move(bytes);
    return hash;
  }
  std::shared_ptr<const std::string> name_ = std::make_shared<const std::string>("localhost");
  std::map<std::string, std::string> packets_;
  std::map<std::string, std::vector<std::string>> lists_;
  std::string blob_;
};

// The server is built with the same repository whose blob() the requests name.
struct World {
  World()
      : repo(std::make_shared<BenchRepository>()),
        server(repo, vuskd::testing::make_config(), 8, 8) {}
  std::shared_ptr<BenchRepository> repo;
  SessionServer server;
};

World& world() {
  // Created on first call, which C++ makes thread-safe for function statics, and never destroyed.
  // One server and TCP port thus serve every benchmark and all eight throughput threads until the
  // process ends.
  static World* const w = new World();
  return *w;
}

// One client key for the whole process, so key generation is paid once and every HEADERS request
// is signed by the same key.
const packet::KeyTexts& client_key() {
  static const packet::KeyTexts key = packet::generate_signing_verifying_pair();
  return key;
}

// Signs a HEADERS Seal addressed to localhost/anyone/ plus the session ID, with body "////"
// followed by the Blob hash; the TAI is taken at call time.
std::string headers_request(const std::string& sid, const std::string& blob) {
  return packet::create_seal(client_key().signing_key, "repo", kMark + "HEADERS",
                             "localhost/anyone/" + sid, packet::Tai::now().text(), {},
                             "////" + blob)
      .value();
}

// A greeted session and its HEADERS request.
struct Connection {
  // Greets over TCP with a HELLO Null packet, then reads the reply's Session-ID header. The
  // request is built once here, so every timed roundtrip resends identical bytes.
  Connection() : client(TestClient::tcp(world().server.tcp_port())) {
    const std::string hello =
        packet::create_null_with_headers({{"App", kMark + "HELLO"}}, "").value();
    const std::string reply = client.roundtrip(hello).value();
    const std::string sid(packet::Packet::from_trusted_view(reply).header("Session-ID").value());
    request = headers_request(sid, world().repo->blob());
  }
  TestClient client;
  std::string request;
};

void BM_Session_HeadersRoundTrip(benchmark::State& state) {
  Connection c;
  for (auto _ : state) {
    auto reply = c.client.roundtrip(c.request);
    // A reply counts only if it starts with the mark followed by ": S."; any other reply, or a
    // transport error, ends the run with an error.
    if (!reply || !reply->starts_with(kMark + ": S.")) {
      state.SkipWithError("HEADERS failed");
      break;
    }
  }
}
// Real time, because most of the cost is server threads and socket waits rather than this thread's
// CPU.
BENCHMARK(BM_Session_HeadersRoundTrip)->UseRealTime();

// The signature work of one HEADERS: the request Seal read and verified,
// the reply Seal made and signed.
void BM_Session_Anchor_VerifyPlusSign(benchmark::State& state) {
  // Built once outside the loop with a fixed session ID, so only reading the request and signing a
  // reply are timed.
  const std::string request = headers_request("1700000000:000000000", world().repo->blob());
  const packet::KeyTexts repo_key = packet::generate_signing_verifying_pair();
  // The reply Seal is signed over 200 bytes of body.
  const std::string head(200, 'h');
  for (auto _ : state) {
    benchmark::DoNotOptimize(packet::read_packet_view(request));
    benchmark::DoNotOptimize(packet::create_seal(repo_key.signing_key, "repo", kMark + "HEADERS",
                                                 "localhost/1700000000:000000000",
                                                 packet::Tai::now().text(), {}, head));
  }
}
BENCHMARK(BM_Session_Anchor_VerifyPlusSign);

// Requests per second over `threads` sessions, each on its own connection.
void BM_Session_Throughput(benchmark::State& state) {
  // Each benchmark thread constructs its own Connection, so with Threads(8) eight sessions share
  // the one world() server.
  Connection c;
  for (auto _ : state) {
    auto reply = c.client.roundtrip(c.request);
    // Only a transport error stops this run; unlike the round-trip benchmark, the reply's content
    // is not checked.
    if (!reply) {
      state.SkipWithError("HEADERS failed");
      break;
    }
  }
  // Each thread reports its iterations as items, so the result reads as requests per second.
  state.SetItemsProcessed(state.iterations());
}
// Real time again, since the calling threads' CPU time would leave out the server's work.
BENCHMARK(BM_Session_Throughput)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
