// The built `vusk` live-stream, watch and greeting commands against a
// running `vuskd`: subscribers and watchers run as their own processes
// while the test publishes or changes the repository.

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vusk/cli/commands.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/signer.hpp"
#include "vusk/client/target_spec.hpp"
#include "vusk/client/watch_stream.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/spawn.hpp"
#include "vusk/testsupport/temp_dir.hpp"

#include "vusk_env.hpp"

namespace vusk::cli {
namespace {

using testsupport::Daemon;
using testsupport::Ran;
using testsupport::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kMark = "\xF0\x9F\x96\xA7";

testsupport::DaemonOptions daemon_options() {
  testsupport::DaemonOptions o;
  o.program = VUSKD_BINARY;
  o.binds = {"tcp+127.0.0.1:0"};
  // The "RX:" lines tell when a request is in; the relay's and the watch
  // loop's debug lines when a subscriber is in place.
  o.env = {"VUSK_LOG=info",
           "SPDLOG_LEVEL=vusk_segment::stream_relay=debug,vuskd::repository::events=debug"};
  return o;
}

class VuskStreams : public ::testing::Test {
 protected:
  Ran vusk(std::vector<std::string> args, std::string input = "",
           std::vector<std::string> env = {}) {
    return run_vusk({config_.path(), daemon_.endpoint("tcp"), daemon_.endpoint("tcp"),
                     packet::generate_signing_verifying_pair().verification_key},
                    std::move(args), env, std::move(input));
  }
  // ring0 with its derived key: a process that signs with it starts
  // without a password derivation, well inside the relay's 2 s wait.
  std::string ring0_key_signer() {
    auto c = client::connect(client::parse_via(daemon_.endpoint("tcp")).value(),
                             client::Signer::parse(kRing0).value());
    EXPECT_TRUE(c && c->hello());
    const auto* ring1 = c ? std::get_if<client::Ring1Signer>(&c->signer.variant()) : nullptr;
    return ring1 ? "VUSK_SIGNER=ring1:ring0|" + std::string(ring1->signing_key.view()) : "VUSK_SIGNER=" + kRing0;
  }
  // A `vusk` run in the background, returned once the daemon has logged
  // `ready`: the line that says the run's subscription is in place.
  std::future<Ran> background(std::vector<std::string> args, std::string_view ready) {
    const std::size_t from = daemon_.output().size();
    auto ran = std::async(std::launch::async, [this, args] { return vusk(args); });
    EXPECT_TRUE(daemon_.wait_for_output(ready, from)) << daemon_.output();
    return ran;
  }

  // A listing of `prefix` once it holds `lines` lines, or the last one
  // after 20 s: a publisher's connection ends before the daemon has stored
  // the segments it last sent, so they are listed a little later.
  Ran listed(const std::string& prefix, long lines) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      Ran ran = vusk({"list", prefix});
      if (std::count(ran.out.begin(), ran.out.end(), '\n') >= lines ||
          std::chrono::steady_clock::now() > until) {
        return ran;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  TempDir config_{"vusk-streams"};
  Daemon daemon_{daemon_options()};
  const std::string key_ = packet::generate_signing_verifying_pair().signing_key;
};

TEST_F(VuskStreams, PublishedBytesReachTheSubscriberUnchanged) {
  std::string big(40u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
  struct Case {
    const char* label;
    std::string location;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"empty", "//u/s/empty", ""},
      {"one byte", "//u/s/one", "x"},
      {"40 MiB", "//u/s/l", big},
  };
  const std::string fast = ring0_key_signer();
  std::string last;  // where the 40 MiB round that arrived was published
  for (const Case& c : cases) {
    // The subscriber waits 2 s for its publisher; on a loaded machine a
    // publisher's start may take longer, so a timed-out round is tried
    // again at a fresh location (the missed round's segments are stored).
    Ran got;
    for (int attempt = 0; attempt < 6; ++attempt) {
      last = c.location + (attempt == 0 ? "" : std::to_string(attempt));
      auto sub = background({"stream-sub", last}, "stream relay: " + last + " waits for its publisher");
      const Ran pub = vusk({"stream-pub", "-k", key_, last}, c.input, {fast});
      EXPECT_EQ(pub.status, 0) << c.label << ": " << pub.err;
      EXPECT_EQ(pub.out, "") << c.label;
      got = sub.get();
      if (got.err.find("wait timeout") == std::string::npos) break;
    }
    EXPECT_EQ(got.status, 0) << c.label << ": " << got.err;
    EXPECT_EQ(got.out.size(), c.input.size()) << c.label;
    EXPECT_TRUE(got.out == c.input) << c.label;
  }
  // 40 MiB is two segments (32 MiB at most each), each stored.
  const Ran keys = listed(last + "/|/seal/", 1);
  ASSERT_EQ(keys.status, 0) << keys.err;
  ASSERT_EQ(std::count(keys.out.begin(), keys.out.end(), '\n'), 1) << keys.out;
  const Ran tais = listed(last + "/|/seal/" + keys.out.substr(0, keys.out.size() - 1), 2);
  EXPECT_EQ(std::count(tais.out.begin(), tais.out.end(), '\n'), 2) << tais.out << tais.err;
}

TEST_F(VuskStreams, PublisherAndSubscriberEdges) {
  // --flush-seq 10 ends a segment at each LF (the pattern itself is not
  // published); without a subscriber the segments are stored all the same.
  const Ran cut = vusk({"stream-pub", "-k", key_, "--flush-seq", "10", "//u/s/f"}, "a\nb\nc\n");
  ASSERT_EQ(cut.status, 0) << cut.err;
  const Ran keys = listed("//u/s/f/|/seal/", 1);
  const Ran tais = listed("//u/s/f/|/seal/" + keys.out.substr(0, keys.out.find('\n')), 3);
  EXPECT_EQ(std::count(tais.out.begin(), tais.out.end(), '\n'), 3) << tais.out << tais.err;

  const Ran lonely = vusk({"stream-sub", "//u/s/nobody"});
  EXPECT_EQ(lonely.status, 4);
  EXPECT_EQ(lonely.err, "vusk: FATAL NOT_FOUND: wait timeout\n");
  EXPECT_EQ(lonely.out, "");

  struct Case {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"hex flush sequence", {"stream-pub", "-k", key_, "--flush-seq", "ff:ff:ff:ff", "//u/s/x"}, 1,
       "vusk: invalid flush sequence byte: invalid digit found in string\n"},
      {"byte above 255", {"stream-pub", "-k", key_, "--flush-seq", "256", "//u/s/x"}, 1,
       "vusk: invalid flush sequence byte: number too large to fit in target type\n"},
      {"no location", {"stream-pub", "-k", key_, "//u/s"}, 1,
       "vusk: coordinate must include a location segment (e.g. //group/app/location)\n"},
      {"no key", {"stream-pub", "//u/s/x"}, 1,
       "vusk: stream-pub requires --key; raw trailer passthrough is not part of the normal CLI "
       "path\n"},
      {"no target", {"stream-sub"}, 1, "vusk: missing target-prefix argument\n"},
  };
  for (const Case& c : cases) {
    const Ran ran = vusk(c.args, "data");
    EXPECT_EQ(ran.status, c.status) << c.label;
    EXPECT_EQ(ran.err, c.err) << c.label;
  }
  const Ran bad_key = vusk({"stream-pub", "-k", "&.SECRETSECRETSECRET.H3", "//u/s/x"}, "data");
  EXPECT_NE(bad_key.status, 0);
  EXPECT_THAT(bad_key.err, Not(HasSubstr("SECRET")));
  EXPECT_THAT(daemon_.output(), Not(HasSubstr("RX: STREAM_PUB //u/s\n")));
  EXPECT_THAT(daemon_.output(), Not(HasSubstr("RX: STREAM_PUB //u/s/x")));

  // A dry run prints the request, needs no key and succeeds.
  for (const std::string word : {"stream-pub", "stream-sub"}) {
    const Ran dry = vusk({"-n", word, "//u/s/l"});
    EXPECT_EQ(dry.status, 0) << word << ": " << dry.err;
    auto request = packet::read_packet(std::string(dry.out));
    ASSERT_TRUE(request) << word << ": " << dry.out;
    EXPECT_THAT(std::string(request->header("App").value_or("")), HasSubstr("STREAM_"));
    EXPECT_EQ(request->data(), "//u/s/l");
  }
  const Ran help = vusk({"stream-pub", "--help"});
  EXPECT_THAT(help.out, HasSubstr("  --flush-seq <hex>    Flush sequence (comma-separated decimal "
                                  "bytes, e.g. 255,255,255,255)\n"));
}

// The first typed hash of a kind ("P." or "S.") among `add`'s reply lines.
std::string added_hash(const std::string& out, std::string_view kind) {
  const auto at = out.find(kind);
  return at == std::string::npos ? std::string() : out.substr(at, out.find_first_of(" \n", at) - at);
}

TEST_F(VuskStreams, WatchPrintsAddsAndDetachesPlainAndAsJson) {
  auto plain = background({"watch", "//u/w/"}, "watch: //u/w/ subscribed");
  auto json = background({"watch", "--json", "//u/w/"}, "watch: //u/w/ subscribed");
  // A third watcher, read here: once it has the detach line, the daemon has
  // queued both lines for every watcher, and it sends what is queued before
  // it closes a connection on shutdown.
  const std::size_t from = daemon_.output().size();
  auto connected = client::connect(client::parse_via(daemon_.endpoint("tcp")).value(),
                                   client::Signer::parse(kRing0).value());
  ASSERT_TRUE(connected);
  auto probe = client::watch(std::move(*connected), "//u/w/");
  ASSERT_TRUE(probe);
  ASSERT_TRUE(daemon_.wait_for_output("watch: //u/w/ subscribed", from)) << daemon_.output();
  const Ran added = vusk({"add", "//u/w/a\"q"}, "x");
  ASSERT_EQ(added.status, 0) << added.err;
  const std::string hash = added_hash(added.out, "P.");
  ASSERT_FALSE(hash.empty()) << added.out;
  ASSERT_EQ(vusk({"detach", hash}).status, 0);
  for (auto line = probe->next(); line && *line && !(*line)->starts_with("- "); line = probe->next()) {
  }
  // The watchers end with the connection.
  daemon_.stop();
  const Ran lines = plain.get();
  const Ran objects = json.get();
  EXPECT_EQ(lines.status, 0) << lines.err;
  EXPECT_EQ(objects.status, 0) << objects.err;
  EXPECT_THAT(lines.out, ::testing::MatchesRegex("\\+ //u/w/a\"q/\\|/plex/[^/]+/" + hash +
                                                  "\n- //u/w/a\"q/\\|/plex/[^/]+/" + hash + "\n"));
  EXPECT_THAT(objects.out,
              ::testing::MatchesRegex("\\{\"op\":\"\\+\",\"path\":\"//u/w/a\\\\\"q/\\|/plex/[^/]+/" +
                                      hash + "\"\\}\n\\{\"op\":\"-\",.*\n"));
}

TEST(WatchJsonLine, Table) {
  struct Case {
    std::string line;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"+ //g/a/l/|/plex/T/H", "{\"op\":\"+\",\"path\":\"//g/a/l/|/plex/T/H\"}\n"},
      {"- //g/a/\"q\\", "{\"op\":\"-\",\"path\":\"//g/a/\\\"q\\\\\"}\n"},
      {"+", "{\"raw\":\"+\"}\n"},
      {"", "{\"raw\":\"\"}\n"},
      {"? \t\x01\xC3\xA9", "{\"raw\":\"? \\t\\u0001\xC3\xA9\"}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(watch_json_line(c.line), c.json) << c.line;
}

TEST_F(VuskStreams, WatchDryRunAndHello) {
  const Ran dry = vusk({"-n", "watch", "//u/"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  auto request = packet::read_packet(std::string(dry.out));
  ASSERT_TRUE(request) << dry.out;
  EXPECT_EQ(request->header("App").value_or(""), std::string(kMark) + "WATCH");
  EXPECT_EQ(vusk({"watch"}).err, "vusk: missing target argument\n");

  // The greeting as received, which the packet checker reads; always as
  // anyone, whatever VUSK_SIGNER holds.
  const Ran raw = vusk({"hello"}, "", {"VUSK_SIGNER=not a signer"});
  ASSERT_EQ(raw.status, 0) << raw.err;
  ASSERT_TRUE(packet::read_packet(std::string(raw.out))) << raw.out;
  const Ran checked = vusk({"pktcheck"}, raw.out);
  EXPECT_EQ(checked.status, 0) << checked.err;
  const Ran ok = vusk({"hello", "--check"}, "", {"VUSK_SIGNER=not a signer"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "ok\n");
  const Ran addressed = vusk({"hello", "--check", daemon_.endpoint("tcp")});
  EXPECT_EQ(addressed.out, "ok\n") << addressed.err;
}

}  // namespace
}  // namespace vusk::cli
