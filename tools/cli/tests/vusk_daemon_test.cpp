// The built `vusk` against a running `vuskd`: the daemon on a temporary
// repository with loopback listeners, `vusk` pointed at it through its
// environment, and the same daemon standing in for the route root.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vusk/client/calls.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/signer.hpp"
#include "vusk/client/target_spec.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/segment/chunk_build.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/spawn.hpp"
#include "vusk/testsupport/temp_dir.hpp"

#include "vusk_env.hpp"

namespace vusk::cli {
namespace {

using testsupport::Daemon;
using testsupport::Ran;
using testsupport::TempDir;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Byte prefix that the requests' App header carries in front of the verb, so the tests compare App
// against kMark + "GET", "LIST" or "STORE".
constexpr std::string_view kMark = "\xF0\x9F\x96\xA7";

// One daemon and the `vusk` runs that talk to it. The daemon is also the
// route root, reached over its TCP listener.
class VuskHarness {
 public:
  // Binds the daemon to a loopback TCP listener on port 0, plus `extra_binds` as given. config_ is
  // declared before daemon_, so the settings directory exists before the daemon starts and is
  // removed only after the daemon has been destroyed.
  explicit VuskHarness(std::vector<std::string> extra_binds = {})
      : daemon_(options(std::move(extra_binds))) {}

  Daemon& daemon() { return daemon_; }
  // The TCP endpoint text is used both as VUSK_HOME and as the route root server, so the daemon
  // answers both home requests and route lookups.
  std::string home() const { return daemon_.endpoint("tcp"); }
  const std::string& config_dir() const { return config_.path(); }

  // vusk with VUSK_HOME at the daemon, the daemon as route root, and
  // `env` (NAME=value) replacing or adding settings.
  Ran vusk(std::vector<std::string> args, std::vector<std::string> env = {},
           std::string input = "") {
    // The settings are the private config directory, the home, the route root server (the same
    // endpoint) and root_key_. Before use_daemon_as_route_root, root_key_ is a key nobody holds,
    // so route records fail their check.
    return run_vusk({config_.path(), home(), home(), root_key_}, std::move(args), env,
                    std::move(input));
  }

  // add as ring0; the reply lines.
  Ran add(const std::string& target, const std::string& data, std::vector<std::string> extra = {}) {
    // Builds the arguments as "add", then the extra options, then the target; the target must come
    // last, after any -H or -k options.
    std::vector<std::string> args{"add"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(target);
    // The data goes to stdin, and the signer is forced to ring0 even if the caller's environment
    // would say otherwise.
    return vusk(args, {"VUSK_SIGNER=" + kRing0}, data);
  }
  // Sends an already built packet on stdin as ring0, for content that must reach the repository in
  // exactly the form the test built.
  Ran store(const std::string& packet) {
    return vusk({"store"}, {"VUSK_SIGNER=" + kRing0}, packet);
  }

  // The daemon's repository key: the signer of a Seal it made.
  std::string repo_key() {
    // Cached after the first success. The probe add uses --seal-by oldest so the daemon seals it
    // itself, and the Seal-By header of the stored packet is then the daemon's key. If any step
    // fails, the EXPECTs report it, the key stays empty, and the next call tries again.
    if (repo_key_.empty()) {
      const Ran added = add("//probe/key/x", "k", {"--seal-by", "oldest"});
      EXPECT_EQ(added.status, 0) << added.err;
      const Ran got = vusk({"get", "//probe/key/x"});
      auto packet = packet::read_packet(std::string(got.out));
      EXPECT_TRUE(packet) << got.err;
      if (packet) repo_key_ = std::string(packet->header("Seal-By").value_or(""));
    }
    return repo_key_;
  }
  // The route root is the daemon itself, trusted by its own key.
  void use_daemon_as_route_root() { root_key_ = repo_key(); }

 private:
  // Called from the member initializer, so it must be static: daemon_ is built before the object
  // is usable.
  static testsupport::DaemonOptions options(std::vector<std::string> extra) {
    testsupport::DaemonOptions o;
    o.program = VUSKD_BINARY;
    o.binds = {"tcp+127.0.0.1:0"};
    o.binds.insert(o.binds.end(), extra.begin(), extra.end());
    return o;
  }

  TempDir config_{"vusk-e2e"};
  Daemon daemon_;
  std::string repo_key_;
  // Until a test trusts the daemon as root, a key nobody holds: public
  // records fail their check and no route applies.
  std::string root_key_ = packet::generate_signing_verifying_pair().verification_key;
};

// Each TEST_F gets a fresh daemon and a fresh settings directory, so nothing stored in one test is
// seen by another.
class VuskAgainstDaemon : public ::testing::Test {
 protected:
  VuskHarness h;
};

// Each failure maps to its own exit status: 4 for NOT_FOUND, 5 for an anonymous write, 1 for a
// malformed signer, 3 for a wrong secret and 6 for a bad URC. A hint follows only when the user
// can change something.
TEST_F(VuskAgainstDaemon, ExitStatusesAndHintsFromRealReplies) {
  const Ran missing = h.vusk({"get", "//g/a/none"});  // as ring0
  EXPECT_EQ(missing.status, 4) << missing.err;
  EXPECT_THAT(missing.err, HasSubstr("NOT_FOUND"));
  EXPECT_THAT(missing.err, Not(HasSubstr("hint")));

  // A bare "VUSK_SIGNER" unsets the variable (see with_changes), so the add goes out as anyone and
  // the hint reports "unset".
  const Ran as_anyone = h.vusk({"add", "//g/a/f"}, {"VUSK_SIGNER"}, "x");
  EXPECT_EQ(as_anyone.status, 5) << as_anyone.err;
  EXPECT_THAT(as_anyone.err, EndsWith("vusk: hint: check VUSK_SIGNER (currently: unset)\n"));

  // Set but empty is not unset: refused before anything is sent.
  const Ran blank = h.vusk({"get", "//u/a/none"}, {"VUSK_SIGNER="});
  EXPECT_EQ(blank.status, 1) << blank.err;
  EXPECT_THAT(blank.err, HasSubstr("invalid signer format: ''"));

  // The signer text is name|secret. The hint shows only the part before '|', and the test checks
  // that the secret never appears in stdout or stderr.
  const Ran wrong = h.vusk({"add", "//g/a/f"}, {"VUSK_SIGNER=ring1:ring0|wrong-secret"}, "x");
  EXPECT_EQ(wrong.status, 3) << wrong.err;
  EXPECT_THAT(wrong.err, EndsWith("vusk: hint: check VUSK_SIGNER (currently: ring1:ring0)\n"));
  EXPECT_THAT(wrong.err + wrong.out, Not(HasSubstr("wrong-secret")));

  // Without the leading "//" the target is not a URC, so the command stops with status 6 before
  // any request is sent.
  const Ran bad_urc = h.vusk({"add", "g/a/f"}, {}, "x");
  EXPECT_EQ(bad_urc.status, 6);
  EXPECT_THAT(bad_urc.err, StartsWith("vusk: invalid URC: "));
}

// The harness lives in an inner scope so its daemon is stopped when the scope ends, while its
// address is kept for the run below.
TEST(VuskStoppedDaemon, ConnectionFailureHint) {
  std::string home;
  {
    VuskHarness h;
    home = h.home();
  }  // stopped
  testsupport::Spawn spawn;
  spawn.program = VUSK_BINARY;
  spawn.args = {"get", "//g/a/x"};
  TempDir dir{"vusk-e2e"};
  // The environment is built by hand instead of through run_vusk: no VUSK_SIGNER, VUSK_CONFIG or
  // route root. Only the dead home address is set, so the failure can only come from connecting,
  // giving status 2 and the "is vuskd running?" hint.
  spawn.env = {"PATH=/usr/bin:/bin", "HOME=" + dir.path(), "VUSK_HOME=" + home};
  const Ran ran = testsupport::run(spawn);
  EXPECT_EQ(ran.status, 2) << ran.err;
  EXPECT_THAT(ran.err, EndsWith("vusk: hint: is vuskd running?\n"));
}

// Hints point at what the user can change: the option that chose the
// signer, a daemon that is not there, a key text instead of a name.
TEST(VuskHints, NameWhatToCheck) {
  // Adds a UDP listener next to the TCP one, for the session-command check below.
  VuskHarness h({"udp+127.0.0.1:0"});
  // When the signer comes from --signer, the hint names that option rather than VUSK_SIGNER, and
  // it still hides the secret.
  const Ran by_option = h.vusk({"add", "--signer", "ring1:ring0|wrong-secret", "//g/a/f"}, {}, "x");
  EXPECT_EQ(by_option.status, 3) << by_option.err;
  EXPECT_THAT(by_option.err, EndsWith("vusk: hint: check --signer (currently: ring1:ring0)\n"));
  EXPECT_THAT(by_option.err, Not(HasSubstr("wrong-secret")));
  // With VUSK_SIGNER unset, --id anyone picks the identity, so the status-5 hint names --id.
  // /dev/null gives chunk an empty input.
  const Ran by_id = h.vusk({"chunk", "--id", "anyone", "/dev/null", "//g/a/f"}, {"VUSK_SIGNER"});
  EXPECT_EQ(by_id.status, 5) << by_id.err;
  EXPECT_THAT(by_id.err, EndsWith("vusk: hint: check --id (currently: anyone)\n"));

  // UDP carries no session: a connection error, but the daemon is running.
  const Ran udp = h.vusk({"add", "//g/a/f"}, {"VUSK_HOME=" + h.daemon().endpoint("udp")}, "x");
  EXPECT_EQ(udp.status, 2) << udp.err;
  EXPECT_THAT(udp.err, HasSubstr("does not support session commands"));
  EXPECT_THAT(udp.err, Not(HasSubstr("hint")));

  // The middle of the expected refusal. The full text is "vusk: <opt>" + this + "<opt> \"$(vusk
  // key show <name>)\"\n", so the option appears twice.
  const std::string name_refusal =
      " takes a signing key text (&.<b64a>.H3), not a key-store name; use: ";
  const std::vector<std::pair<std::vector<std::string>, std::string>> named = {
      {{"add", "-k", "sealer", "//g/a/f"}, "-k"},
      {{"stream-pub", "--key", "sealer", "//g/a/f"}, "--key"},
      {{"pktmake", "seal", "--key", "sealer"}, "--key"},
      {{"chunk", "--seal-by", "sealer", "/dev/null", "//g/a/f"}, "--seal-by"},
  };
  // Each command gives a key-store name where key text is needed, and each must exit with status 6
  // and the exact message.
  for (const auto& [args, option] : named) {
    const Ran ran = h.vusk(args, {}, "x");
    EXPECT_EQ(ran.status, 6) << args[0] << ran.err;
    EXPECT_EQ(ran.err, "vusk: " + option + name_refusal + option +
                           " \"$(vusk key show <name>)\"\n") << args[0];
  }
  // Confirms that the refused add and chunk runs stored nothing at //g/a/f.
  EXPECT_EQ(h.vusk({"get", "//g/a/f"}).status, 4);  // nothing was stored
}

// With -n the request packet is printed to stdout instead of being sent, the exit status is 1 and
// stderr stays empty. The request is a Seal whose data is the target.
TEST_F(VuskAgainstDaemon, DryRunAndVerbose) {
  const Ran dry = h.vusk({"-n", "get", "//u/a/x"});
  EXPECT_EQ(dry.status, 1);
  EXPECT_EQ(dry.err, "");
  auto request = packet::read_packet(std::string(dry.out));
  ASSERT_TRUE(request) << dry.out;
  EXPECT_EQ(request->packet_type(), packet::PacketType::Seal);
  EXPECT_EQ(request->header("App").value_or(""), std::string(kMark) + "GET");
  EXPECT_EQ(request->data(), "//u/a/x");

  ASSERT_EQ(h.add("//g/a/one", "1").status, 0);
  // With -v the packets exchanged are echoed to stderr while the normal output goes to stdout. The
  // first echoed packet is the LIST request and the second is the Blob reply holding "one/".
  const Ran verbose = h.vusk({"-v", "list", "//g/a"});
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_EQ(verbose.out, "one/\n");  // it has versions below it
  // take_packet_from_stream splits off one whole packet and hands back the remaining bytes as
  // `rest`, where the reply starts.
  auto first = packet::take_packet_from_stream(verbose.err);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->packet.header("App").value_or(""), std::string(kMark) + "LIST");
  auto second = packet::read_packet_view(first->rest);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->packet_type(), packet::PacketType::Blob);
  EXPECT_EQ(second->data(), "one/");
}

// With -k the packet is sealed locally. The dry-run request is a STORE whose data is the sealed
// packet, and that packet carries the verification key as Seal-By.
TEST_F(VuskAgainstDaemon, LocalSealMendForAddWithKey) {
  const auto keys = packet::generate_signing_verifying_pair();
  const Ran dry = h.vusk({"-n", "add", "-k", keys.signing_key, "//u/a/f"}, {}, "content");
  EXPECT_EQ(dry.status, 1) << dry.err;
  // "&." starts signing-key text (see the key-text form in VuskHints), so this checks the signing
  // key is not written into the request.
  EXPECT_THAT(dry.out, Not(HasSubstr("&.")));
  auto request = packet::read_packet(std::string(dry.out));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->header("App").value_or(""), std::string(kMark) + "STORE");
  auto sealed = packet::read_packet_view(request->data());
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->header("Seal-By").value_or(""), keys.verification_key);
  EXPECT_EQ(sealed->data(), "content");

  // A stored add reports one reply line per stored packet, here one for the seal and one for the
  // plex.
  const Ran stored = h.add("//u/a/f", "content", {"-k", keys.signing_key});
  ASSERT_EQ(stored.status, 0) << stored.err;
  EXPECT_THAT(stored.out, HasSubstr("  (seal)\n"));
  EXPECT_THAT(stored.out, HasSubstr("  (plex)\n"));
  // The two ways of choosing who seals are exclusive, so the command is refused.
  const Ran both = h.vusk({"add", "--seal-by", "oldest", "-k", keys.signing_key, "//u/a/f"});
  EXPECT_EQ(both.err, "vusk: cannot combine --seal-by and -k\n");
}

TEST_F(VuskAgainstDaemon, ListJson) {
  ASSERT_EQ(h.add("//g/l/a", "1").status, 0);
  ASSERT_EQ(h.add("//g/l/b", "2").status, 0);
  // --json prints the same child names as plain list, as one JSON array in listing order. A group
  // with nothing in it gives "[]".
  const Ran json = h.vusk({"list", "--json", "//g/l"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "[\"a/\",\"b/\"]\n");
  const Ran empty = h.vusk({"list", "--json", "//g/none"});
  EXPECT_EQ(empty.out, "[]\n") << empty.err;
}

TEST_F(VuskAgainstDaemon, DataOfAFlatManifestAndAMissingChunk) {
  // Chunks travel inside Plexes: a repository refuses a bare Blob.
  const std::string a = packet::create_blob("first ").value();
  const std::string b = packet::create_blob("second").value();
  const std::string tai(packet::Tai::now().text());
  ASSERT_EQ(h.store(packet::create_plex("g", "d", "c1", tai, {}, "first ").value()).status, 0);
  ASSERT_EQ(h.store(packet::create_plex("g", "d", "c2", tai, {}, "second").value()).status, 0);
  // Hashes a packet given as text. .value() throws if the text does not parse, which only happens
  // on a build failure.
  auto hash = [](const std::string& p) {
    return std::string(packet::read_packet_view(p).value().pkt_hash());
  };
  // Byte ranges are half-open and consecutive: "first " covers 0..6 and "second" covers 6..12, so
  // Content-Total-Length is 12.
  const std::vector<std::string> headers = {
      "-H", "Chunk+Link: 0..6 " + hash(a), "-H", "Chunk+Link: 6..12 " + hash(b),
      "-H", "Content-Total-Length: 12"};
  // The manifest is an add with empty data, where only the -H headers describe the content.
  ASSERT_EQ(h.add("//g/d/file", "", headers).status, 0);
  const Ran data = h.vusk({"data", "//g/d/file"});
  EXPECT_EQ(data.status, 0) << data.err;
  EXPECT_EQ(data.out, "first second");
  // --raw prints the manifest packet's own data, which is empty, instead of joining the chunks.
  EXPECT_EQ(h.vusk({"data", "--raw", "//g/d/file"}).out, "");

  // This Blob is never stored. Since the route root key is not trusted in this fixture, the error
  // says there is no route to fetch it from.
  const std::string lost = packet::create_blob("lost").value();
  ASSERT_EQ(h.add("//g/d/broken", "",
                  {"-H", "Chunk+Link: 0..4 " + hash(lost), "-H", "Content-Total-Length: 4"})
                .status,
            0);
  const Ran broken = h.vusk({"data", "//g/d/broken"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err, "vusk: missing 1 chunk blob(s) not found on repo (no route available): " +
                            hash(lost) + "\n");
}

TEST_F(VuskAgainstDaemon, DataStopsAtTheChunkBeforeOneThatFailsItsCheck) {
  // The content is written only once every chunk is here and has passed
  // its checks: a failing command writes nothing, wherever the fault lies.
  const std::vector<std::string> parts = {"first ", "second", "third!"};
  const std::string tai(packet::Tai::now().text());
  // Holds the Blob-form hash of each part, in order, used as the links while the Plexes hold the
  // bytes.
  std::vector<std::string> hashes;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    ASSERT_EQ(h.store(packet::create_plex("g", "s", "c" + std::to_string(i), tai, {}, parts[i])
                          .value())
                  .status,
              0);
    hashes.emplace_back(packet::read_packet_view(packet::create_blob(parts[i]).value())
                            .value()
                            .pkt_hash());
  }
  const std::string lost(
      packet::read_packet_view(packet::create_blob("lost!!").value()).value().pkt_hash());
  // A typed hash in the B.<...>.H3 form, given as the expected whole-content hash; the error
  // repeats it after "expected".
  const std::string wrong = "B.AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA.H3";
  struct Case {
    std::string name;
    // The default of 3 matches none of the chunk indices 0..2, so no range is lengthened.
    std::size_t longer = 3;  // this chunk's range claims one byte more
    std::string missing;     // the last chunk replaced by this hash
    std::string full;        // Content-Hash-Full, when named
    std::string err;
  };
  // Example for "middle too long": the ranges are 0..6, 6..13 and 13..19 with a total of 19. Chunk
  // 1 holds 6 bytes but its range claims 7.
  const Case cases[] = {
      {"first too long", 0, "", "", "vusk: chunk 0 has 6 bytes, expected 7\n"},
      {"middle too long", 1, "", "", "vusk: chunk 1 has 6 bytes, expected 7\n"},
      {"last too long", 2, "", "", "vusk: chunk 2 has 6 bytes, expected 7\n"},
      {"missing, no route", 3, lost, "",
       "vusk: missing 1 chunk blob(s) not found on repo (no route available): " + lost + "\n"},
      {"whole hash", 3, "", wrong, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers;
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // `length` is the claimed size, and `at` accumulates it, so every later range shifts by the
      // extra byte and the total length follows.
      const std::uint64_t length = parts[i].size() + (i == c.longer ? 1 : 0);
      // Only the last link is swapped for `missing`. The earlier chunks are present and valid, so
      // the failure must come from the last one.
      const std::string& hash = i + 1 == parts.size() && !c.missing.empty() ? c.missing : hashes[i];
      headers.insert(headers.end(),
                     {"-H", fmt::format("Chunk+Link: {}..{} {}", at, at + length, hash)});
      at += length;
    }
    headers.insert(headers.end(), {"-H", fmt::format("Content-Total-Length: {}", at)});
    if (!c.full.empty()) headers.insert(headers.end(), {"-H", "Content-Hash-Full: " + c.full});
    // The pointer difference gives the case index, so each case writes its own manifest,
    // //g/s/bad0 to bad4.
    const std::string target = "//g/s/bad" + std::to_string(&c - cases);
    // The manifest itself is accepted by the repository; the faults only show up when `data`
    // assembles the content.
    ASSERT_EQ(h.add(target, "", headers).status, 0) << c.name;
    const Ran data = h.vusk({"data", target});
    EXPECT_EQ(data.status, 1) << c.name;
    EXPECT_EQ(data.out, "") << c.name;
    // For the whole-hash case only the start of the message is fixed, because the computed hash
    // follows "got B.".
    if (c.full.empty()) {
      EXPECT_EQ(data.err, c.err) << c.name;
    } else {
      EXPECT_TRUE(data.err.starts_with("vusk: Content-Hash-Full mismatch: expected " + wrong +
                                       ", got B."))
          << data.err;
    }
  }
}

TEST_F(VuskAgainstDaemon, DataWritesARepeatedChunkEachTimeItIsNamed) {
  const std::string tai(packet::Tai::now().text());
  ASSERT_EQ(h.store(packet::create_plex("g", "r", "a", tai, {}, "abc").value()).status, 0);
  ASSERT_EQ(h.store(packet::create_plex("g", "r", "b", tai, {}, "de").value()).status, 0);
  auto hash = [](std::string_view data) {
    return std::string(packet::read_packet_view(packet::create_blob(data).value()).value().pkt_hash());
  };
  // The ranges are 0..3 abc, 3..5 de, 5..8 abc and 8..11 abc, so one stored chunk is linked three
  // times and the output is the 11 bytes "abcdeabcabc".
  const std::vector<std::string> headers = {
      "-H", "Chunk+Link: 0..3 " + hash("abc"), "-H", "Chunk+Link: 3..5 " + hash("de"),
      "-H", "Chunk+Link: 5..8 " + hash("abc"), "-H", "Chunk+Link: 8..11 " + hash("abc"),
      "-H", "Content-Total-Length: 11"};
  ASSERT_EQ(h.add("//g/r/file", "", headers).status, 0);
  const Ran data = h.vusk({"data", "//g/r/file"});
  EXPECT_EQ(data.status, 0) << data.err;
  EXPECT_EQ(data.out, "abcdeabcabc");
}

TEST_F(VuskAgainstDaemon, DataOfANestedManifest) {
  // 512 chunks do not fit one manifest: two sub-manifests below the top.
  std::string content;
  // The numbers 1000 to 1511 are each four digits, so the content is 2048 bytes and a chunk size
  // of 4 gives exactly 512 chunks, one number each.
  for (int i = 0; i < 512; ++i) content += std::to_string(1000 + i);
  auto chunks = segment::build_flat_chunk_packets("g", "n", "file", content, 4);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 512u);
  std::vector<segment::ChunkRef> refs;
  std::vector<std::string> packets;
  for (const auto& chunk : *chunks) {
    refs.push_back(chunk.ref());
    packets.push_back(chunk.packet);
  }
  // The sub-manifest packets are appended after the chunk packets and stored with them. Only
  // `top_refs` goes into the add below.
  auto nested = segment::build_nested_manifest_packets("g", "n", "file", "tree", refs, 511, 511);
  ASSERT_TRUE(nested);
  ASSERT_FALSE(nested->packets.empty());
  packets.insert(packets.end(), nested->packets.begin(), nested->packets.end());

  // Over one connection: a `vusk store` per packet would take long.
  auto target = client::parse_via(h.home());
  ASSERT_TRUE(target);
  auto signer = client::Signer::parse(kRing0);
  ASSERT_TRUE(signer);
  auto connection = client::connect(*target, std::move(signer).value());
  ASSERT_TRUE(connection);
  for (const auto& packet : packets) ASSERT_TRUE(client::store(*connection, packet));

  // Turns the top-level refs and the content length into manifest headers, which are passed to add
  // as "-H Name: value".
  auto headers = segment::build_manifest_headers_from_refs(nested->top_refs, content.size(), {});
  ASSERT_TRUE(headers);
  std::vector<std::string> args;
  for (const auto& header : *headers) {
    args.push_back("-H");
    args.push_back(header.name + ": " + header.value);
  }
  ASSERT_EQ(h.add("//g/n/file", "", args).status, 0);
  const Ran data = h.vusk({"data", "//g/n/file"});
  EXPECT_EQ(data.status, 0) << data.err;
  EXPECT_EQ(data.out, content);
}

TEST_F(VuskAgainstDaemon, RoutingErrors) {
  // A target without "//" and without --via is refused with a message giving the expected form.
  EXPECT_EQ(h.vusk({"get", "abc"}).err,
            "vusk: invalid target: \"abc\" (expected //group/app/path or use --via)\n");
  // --via repo is a host named repo, which does not resolve.
  const Ran via_repo = h.vusk({"--via", "repo", "get", "//g/a/x"});
  EXPECT_EQ(via_repo.status, 2);
}

// The identity a dry-run request carries: its Location is
// <repo>/<ring1 name or anyone>/<session>.
std::string requester(const Ran& dry) {
  // When no request can be read, a marker string carrying stderr is returned so the EXPECT_EQ
  // failure shows why.
  auto request = packet::read_packet(std::string(dry.out));
  if (!request) return "(no request: " + dry.err + ")";
  const std::string location(request->header("Location").value_or(""));
  const auto first = location.find('/');
  // Returns the text between the first and second '/'; for example "r/anyone/s1" gives "anyone".
  // If there is no second '/', npos makes substr take the rest of the string.
  return location.substr(first + 1, location.find('/', first + 1) - first - 1);
}

TEST_F(VuskAgainstDaemon, SignerChoiceFromLocalAuthRecords) {
  // An auth record at app level (g/a) and one at group level (g); --seal-by oldest has the daemon
  // seal them.
  ASSERT_EQ(h.add("//repo/route/auth/g/a", "", {"-H", "Auth: anyone", "--seal-by", "oldest"}).status, 0);
  ASSERT_EQ(h.add("//repo/route/auth/g", "", {"-H", "Auth: " + kRing0, "--seal-by", "oldest"}).status, 0);
  const std::string via = h.home();
  // An address endpoint with a group consults the records: the app's wins.
  EXPECT_EQ(requester(h.vusk({"-n", "--via", via, "get", "//g/a/x"})), "anyone");
  // Only the group's.
  EXPECT_EQ(requester(h.vusk({"-n", "--via", via, "get", "//g/b/x"})), "ring0");
  // Neither: anyone, even with VUSK_SIGNER set.
  EXPECT_EQ(requester(h.vusk({"-n", "--via", via, "get", "//h/a/x"})), "anyone");
  // The home endpoint uses VUSK_SIGNER; an explicit --signer beats all.
  EXPECT_EQ(requester(h.vusk({"-n", "get", "//g/a/x"})), "ring0");
  EXPECT_EQ(requester(h.vusk({"-n", "--via", via, "get", "--signer", "anyone", "//g/b/x"})),
            "anyone");
}

TEST_F(VuskAgainstDaemon, RouteWalkOverThreeHopsAndTheUpstreamKey) {
  // Must come before the routed add and data calls below, or the route records fail their check
  // against the unheld key.
  h.use_daemon_as_route_root();
  const std::string key = h.repo_key();
  const std::string up = h.home();
  // Route records are read as anyone: let anyone read the groups' records
  // (the rules sorted by path, as a setup requires).
  const Ran opened = h.add("//repo/admin/ring1/anyone/setup", "",
                           {"--seal-by", "oldest", "-H", "ACL-Rule: r.l //b.c/", "-H",
                            "ACL-Rule: r.l //c/", "-H", "ACL-Rule: .w. //repo/admin/request/join/",
                            "-H", "ACL-Rule: r.l //repo/route/app/", "-H",
                            "ACL-Rule: r.l //repo/route/group/", "-H", "ACL-Rule: r.l //u/", "-H",
                            "Ring1-Name: anyone"});
  ASSERT_EQ(opened.status, 0) << opened.err;
  auto publish = [&](const std::string& at, std::vector<std::string> headers) {
    std::vector<std::string> args{"--seal-by", "oldest"};
    for (auto& header : headers) {
      args.push_back("-H");
      args.push_back(header);
    }
    const Ran ran = h.add(at, "", args);
    ASSERT_EQ(ran.status, 0) << at << ": " << ran.err;
  };
  // Each hop's record names the daemon itself as Upstream and its own key as the authority, so
  // resolving //a.b.c walks through three records that all lead back to the same daemon.
  publish("//u/route/group/c", {"Upstream: " + up, "Route-Authority-Key: " + key});
  publish("//c/route/group/b", {"Upstream: " + up, "Route-Authority-Key: " + key});
  // Only the last hop pins the upstream's verification key, and it pins the daemon's real key, so
  // the walk succeeds.
  publish("//b.c/route/group/a", {"Upstream: " + up, "Route-Authority-Key: " + key,
                                  "Upstream-Verification-Key: " + key});
  // Stores the content directly on the daemon, which is also the upstream the walk ends at.
  ASSERT_EQ(h.add("//a.b.c/app/x", "routed").status, 0);
  // A routed endpoint signs with the local auth record (else anyone).
  ASSERT_EQ(h.add("//repo/route/auth/a.b.c", "", {"-H", "Auth: " + kRing0, "--seal-by", "oldest"})
                .status,
            0);
  const Ran routed = h.vusk({"data", "//a.b.c/app/x"});
  EXPECT_EQ(routed.status, 0) << routed.err;
  EXPECT_EQ(routed.out, "routed");

  // A group record naming another key for its upstream: refused before
  // any request.
  const std::string stranger = packet::generate_signing_verifying_pair().verification_key;
  // Republishes the last hop with a key the daemon does not hold. The command fails before any
  // request is sent, and its error names that key.
  publish("//b.c/route/group/a", {"Upstream: " + up, "Route-Authority-Key: " + key,
                                  "Upstream-Verification-Key: " + stranger});
  const Ran refused = h.vusk({"data", "//a.b.c/app/x"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.err, HasSubstr(stranger));
  // {via:repo} skips the route.
  EXPECT_EQ(h.vusk({"data", "//a.b.c/app/x{via:repo}"}).out, "routed");
}

TEST(VuskTransports, GetIsByteIdenticalOverEachWay) {
  // Besides TCP, the daemon binds a unix socket, WebSocket, quib and UDP listener; the test reads
  // each one's actual address back through endpoint().
  VuskHarness h({"unix+{dir}/vusk.sock", "ws+127.0.0.1:0", "quib+127.0.0.1:0", "udp+127.0.0.1:0"});
  ASSERT_EQ(h.add("//u/t/x", "same bytes").status, 0);
  const Ran tcp = h.vusk({"get", "//u/t/x"});
  ASSERT_EQ(tcp.status, 0) << tcp.err;
  ASSERT_FALSE(tcp.out.empty());
  const std::string unix_home = h.daemon().endpoint("unix");
  ASSERT_FALSE(unix_home.empty());
  const Ran over_unix = h.vusk({"get", "//u/t/x"}, {"VUSK_HOME=" + unix_home});
  EXPECT_EQ(over_unix.status, 0) << over_unix.err;
  EXPECT_EQ(over_unix.out, tcp.out);
  // Each transport must return the exact bytes the TCP get returned.
  for (const char* scheme : {"ws", "quib", "udp"}) {
    const std::string home = h.daemon().endpoint(scheme);
    ASSERT_FALSE(home.empty()) << scheme;
    const Ran other = h.vusk({"get", "//u/t/x"}, {"VUSK_HOME=" + home});
    EXPECT_EQ(other.status, 0) << scheme << ": " << other.err;
    EXPECT_EQ(other.out, tcp.out) << scheme;
  }
  // One datagram carrying an error reply is that error, nothing on stdout.
  const Ran udp_missing = h.vusk({"get", "//u/t/none"}, {"VUSK_HOME=" + h.daemon().endpoint("udp")});
  EXPECT_EQ(udp_missing.status, 4) << udp_missing.err;
  EXPECT_THAT(udp_missing.err, HasSubstr("NOT_FOUND"));
  EXPECT_EQ(udp_missing.out, "");
  // Stateless: anyone, no HELLO, to the home's host and port.
  const Ran stateless = h.vusk({"get", "--stateless", "//u/t/x"}, {"VUSK_SIGNER"});
  EXPECT_EQ(stateless.status, 0) << stateless.err;
  EXPECT_EQ(stateless.out, tcp.out);
  // A unix socket is not a network endpoint, so stateless mode refuses it.
  const Ran stateless_unix =
      h.vusk({"list", "--stateless", "//u/t"}, {"VUSK_HOME=" + unix_home});
  EXPECT_EQ(stateless_unix.err, "vusk: stateless mode only supports network endpoints\n");
}

TEST_F(VuskAgainstDaemon, DiffComparesPacketData) {
  ASSERT_EQ(h.add("//dg/a/x", "x").status, 0);
  ASSERT_EQ(h.add("//dg/a/same", "x").status, 0);
  ASSERT_EQ(h.add("//dg/a/lf", "x\n").status, 0);
  // The third byte is NUL, so this data counts as binary in the diff below.
  ASSERT_EQ(h.add("//dg/a/bin", std::string("x\0y", 3)).status, 0);

  const Ran same = h.vusk({"diff", "//dg/a/x", "//dg/a/same"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "");

  const Ran text = h.vusk({"diff", "//dg/a/x", "//dg/a/lf"});
  EXPECT_EQ(text.status, 1) << text.err;
  // The labels put "a/" and "b/" in front of each coordinate, so they read "a///dg/a/x". The added
  // line shows as "+" because "x\n" has a second, empty line.
  EXPECT_EQ(text.out, "--- a///dg/a/x\n+++ b///dg/a/lf\n@@ -1,1 +1,2 @@\n x\n+\n");
  EXPECT_EQ(text.err, "");

  const Ran binary = h.vusk({"diff", "//dg/a/x", "//dg/a/bin"});
  EXPECT_EQ(binary.status, 1) << binary.err;
  EXPECT_EQ(binary.out, "Binary files differ\n");

  // "q" is neither a hash nor a coordinate, so it fails with status 1, while a missing packet
  // fails with status 4.
  const Ran bad = h.vusk({"diff", "q", "//dg/a/x"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("invalid reference: must be hash or coordinate"));

  const Ran missing = h.vusk({"diff", "//dg/a/x", "//dg/a/none"});
  EXPECT_EQ(missing.status, 4) << missing.err;

  // With one argument the help text goes to stdout and the error to stderr, with status 1.
  const Ran one = h.vusk({"diff", "//dg/a/x"});
  EXPECT_EQ(one.status, 1);
  EXPECT_THAT(one.out, StartsWith("Compare two packets\n"));
  EXPECT_THAT(one.err, HasSubstr("requires two arguments"));
}

TEST_F(VuskAgainstDaemon, TipsMembersAndDetach) {
  const Ran added = h.add("//tg/a/x", "one");
  ASSERT_EQ(added.status, 0) << added.err;
  ASSERT_EQ(h.add("//tg/a/y", "two").status, 0);

  const Ran tips = h.vusk({"tips", "//tg/a"});
  EXPECT_EQ(tips.status, 0) << tips.err;
  EXPECT_THAT(tips.out, HasSubstr("x"));
  EXPECT_THAT(tips.out, EndsWith("\n"));
  EXPECT_THAT(tips.out, Not(HasSubstr("\r")));

  const Ran no_urc = h.vusk({"members"});
  EXPECT_EQ(no_urc.status, 1);
  EXPECT_EQ(no_urc.err, "vusk: missing urc argument\n");
  EXPECT_EQ(h.vusk({"tips"}).err, "vusk: missing target argument\n");
  EXPECT_EQ(h.vusk({"detach"}).err, "vusk: missing hash argument\n");
  EXPECT_THAT(h.vusk({"detach", "--help"}).out,
              StartsWith("Remove packet from coordinate index\n"));

  // The first typed hash among the reply lines (48 characters, ".H3").
  std::string hash;
  // A typed hash is 48 characters ending in ".H3", so it starts 45 characters before ".H3". The
  // `end >= 45` check keeps substr inside the string.
  const auto end = added.out.find(".H3");
  if (end != std::string::npos && end >= 45) hash = added.out.substr(end - 45, 48);
  ASSERT_FALSE(hash.empty()) << added.out;
  // Detaching as anyone is refused with status 5, and the same hash is then detached as ring0.
  const Ran as_anyone = h.vusk({"detach", hash}, {"VUSK_SIGNER"});
  EXPECT_EQ(as_anyone.status, 5) << as_anyone.err;
  const Ran detached = h.vusk({"detach", hash});
  EXPECT_EQ(detached.status, 0) << detached.err;
  EXPECT_EQ(detached.out, "OK\n");
}

}  // namespace
}  // namespace vusk::cli
