// The sync task against a scripted home: which lines lead to fetches,
// failed fetches skipped, a new cycle after each end.

#include "tree_fixture.hpp"
#include "vusk/fsmodel/sync.hpp"

namespace vusk::fsmodel {
namespace {

using namespace testing;

// Lines of one subscription, then its end; a line "<end: why>" ends it
// with that error.
class ScriptedStream : public WatchStream {
 public:
  // Lines are handed out in order; when none are left, the stream ends cleanly with no line.
  explicit ScriptedStream(std::deque<std::string> lines) : lines_(std::move(lines)) {}
  Result<std::optional<std::string>> next() override {
    if (lines_.empty()) return std::optional<std::string>();
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    // The error text lies between "<end: " (6 characters) and the closing ">": "<end: X>" is 8
    // long, so substr(6, 1) gives "X".
    if (line.starts_with("<end: ")) return fail(line.substr(6, line.size() - 7));
    return std::optional<std::string>(std::move(line));
  }

 private:
  std::deque<std::string> lines_;
};

class SyncHomeFake : public SyncHome {
 public:
  // Connections come from the shared home fake. Each WATCH records "<prefix> <capacity>" and
  // serves the next queued cycle, or "WATCH refused" once the queue is empty.
  explicit SyncHomeFake(Home& home) : connector_(home) {}
  Result<std::unique_ptr<HomeConnection>> connect() override { return connector_.connect(); }
  Result<std::unique_ptr<WatchStream>> watch(HomeConnection&, std::string_view prefix,
                                             std::size_t capacity) override {
    watched.emplace_back(fmt::format("{} {}", prefix, capacity));
    if (cycles.empty()) return fail("WATCH refused");
    auto lines = std::move(cycles.front());
    cycles.pop_front();
    return std::unique_ptr<WatchStream>(std::make_unique<ScriptedStream>(std::move(lines)));
  }

  // One queue of stream lines per WATCH, in order.
  std::deque<std::deque<std::string>> cycles;
  std::vector<std::string> watched;

 private:
  HomeConnectorFake connector_;
};

class SyncTest : public TreeTest {
 protected:
  // Root "//g/" and capacity 64 are what the fake records as "//g/ 64". Each callback writes to
  // log_. The sleep hook sets stop_ after stop_after_sleeps_ sleeps, which is the only thing that
  // ends sync_loop_until here.
  SyncSettings settings() {
    SyncSettings s;
    s.root = "//g/";
    s.capacity = 64;
    s.non_packet_message = "expected packet response, got {}";
    s.on_watch_error = [this](const Error& e) { log_.push_back("WATCH error: " + e.message()); };
    s.on_stream_ended = [this] { log_.push_back("stream ended"); };
    s.on_fetch_error = [this](std::string_view hash, const Error& e) {
      log_.push_back(fmt::format("failed to fetch {}: {}", hash, e.message()));
    };
    s.sleep = [this](std::chrono::milliseconds pause) {
      log_.push_back(fmt::format("sleep {}", pause.count()));
      if (++sleeps_ >= stop_after_sleeps_) stop_ = true;
    };
    return s;
  }

  std::vector<std::string> log_;
  std::atomic<bool> stop_{false};
  int sleeps_ = 0;
  int stop_after_sleeps_ = 1;
};

// Of six lines, the "-" line and P.nohash lead to no fetch. P.missing is fetched, logged as
// NotFound and skipped. a is fetched twice, and storing it again is no error, giving four GETs in
// all.
TEST_F(SyncTest, FetchesAddedVersionsOnly) {
  const std::string a = packet::create_plex("g", "a", "x", kTai, {}, "A").value();
  const std::string b = packet::create_plex("g", "a", "y", kTai, {}, "B").value();
  const std::string a_hash(packet::Packet::from_trusted_view(a).pkt_hash());
  const std::string b_hash(packet::Packet::from_trusted_view(b).pkt_hash());
  SyncHomeFake home(home_);
  home.cycles = {{
      "+ //g/a/x/|/plex/" + kTai + "/" + a_hash,
      "- //g/a/x/|/plex/" + kTai + "/" + a_hash,
      "+ //g/a/z/|/plex/" + kTai + "/P.nohash",
      "+ //g/a/q/|/plex/" + kTai + "/P.missing.H3",
      "+ //g/a/y/|/plex/" + kTai + "/" + b_hash,
      "+ //g/a/x/|/plex/" + kTai + "/" + a_hash,  // already stored: fine
  }};
  home_.answers["GET"] = {packet_reply(a),
                          error_reply(ErrorCode::NotFound, "NOT_FOUND: Packet not found"),
                          packet_reply(b), packet_reply(a)};
  ASSERT_TRUE(run_watch_sync(home, *repo_, stop_, settings()));
  EXPECT_EQ(home.watched, (std::vector<std::string>{"//g/ 64"}));
  EXPECT_EQ(home_.connects, 2);  // watch and fetch connections
  ASSERT_EQ(home_.commands(), (std::vector<std::string>{"GET", "GET", "GET", "GET"}));
  // A fetch by hash sends "////" followed by the hash as its arguments.
  EXPECT_EQ(home_.sent[0].args, "////" + a_hash);
  EXPECT_EQ(home_.sent[1].args, "////P.missing.H3");
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "failed to fetch P.missing.H3: NOT_FOUND: Packet not found"}));
  EXPECT_EQ(data_at("//g/a/x"), "A");
  EXPECT_EQ(data_at("//g/a/y"), "B");
}

// The "{}" in the message is filled with the reply's text. A message with no placeholder is
// returned as it is.
TEST_F(SyncTest, NonPacketReplyIsTheProgramsText) {
  Home home;
  home.answers["GET"] = {{HomeReply{HomeReply::Kind::Lines, "x", "Lines([\"x\"])"}, false}};
  HomeConn connection(home);
  EXPECT_EQ(fetch_and_store(connection, *repo_, "P.h.H3", "expected packet response, got {}")
                .error()
                .message(),
            "expected packet response, got Lines([\"x\"])");
  home.answers["GET"] = {{HomeReply{HomeReply::Kind::Other, "", "Ok"}, false}};
  EXPECT_EQ(fetch_and_store(connection, *repo_, "P.h.H3", "GET returned non-packet response")
                .error()
                .message(),
            "GET returned non-packet response");
}

// A fetch that loses its connection is logged; the next line's fetch
// goes on a new one.
TEST_F(SyncTest, ALostFetchConnectionIsOpenedAgain) {
  const std::string b = packet::create_plex("g", "a", "y", kTai, {}, "B").value();
  const std::string b_hash(packet::Packet::from_trusted_view(b).pkt_hash());
  SyncHomeFake home(home_);
  home.cycles = {{"+ //g/a/x/|/plex/" + kTai + "/P.lost.H3", "+ //g/a/y/|/plex/" + kTai + "/" + b_hash}};
  home_.answers["GET"] = {lost_reply(), packet_reply(b)};
  ASSERT_TRUE(run_watch_sync(home, *repo_, stop_, settings()));
  EXPECT_EQ(home_.connects, 3);
  EXPECT_EQ(log_, (std::vector<std::string>{"failed to fetch P.lost.H3: connection error: reset by peer"}));
  EXPECT_EQ(data_at("//g/a/y"), "B");
}

// An empty cycle logs "stream ended", the "<end: ...>" line logs its error, and the third WATCH
// finds no cycle and is refused. Each is followed by a 1000 ms sleep, and the third sleep sets
// stop_.
TEST_F(SyncTest, NewCycleAfterEachEnd) {
  SyncHomeFake home(home_);
  // A stream that ends at once, one the home ends with a refusal, then a
  // WATCH refused outright.
  home.cycles = {{}, {"<end: INVALID: command disabled>"}};
  stop_after_sleeps_ = 3;
  sync_loop_until(home, *repo_, stop_, settings());
  EXPECT_EQ(log_, (std::vector<std::string>{"stream ended", "sleep 1000",
                                            "WATCH error: INVALID: command disabled", "sleep 1000",
                                            "WATCH error: WATCH refused", "sleep 1000"}));
  // A home that cannot be reached: an error every cycle.
  log_.clear();
  // Counters and stop_ are reset so that, with the home down, exactly one failed cycle and one
  // sleep run.
  stop_ = false;
  sleeps_ = 0;
  stop_after_sleeps_ = 1;
  home_.down = true;
  sync_loop_until(home, *repo_, stop_, settings());
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_TRUE(log_[0].starts_with("WATCH error: connection error")) << log_[0];
}

// With stop_ already set, neither call fetches, logs or sleeps, and run_watch_sync still reports
// success.
TEST_F(SyncTest, StopFlagEndsACycle) {
  SyncHomeFake home(home_);
  home.cycles = {{"+ //g/a/x/|/plex/" + kTai + "/P.x.H3"}};
  stop_ = true;
  ASSERT_TRUE(run_watch_sync(home, *repo_, stop_, settings()));
  sync_loop_until(home, *repo_, stop_, settings());
  EXPECT_TRUE(log_.empty());
}

}  // namespace
}  // namespace vusk::fsmodel
