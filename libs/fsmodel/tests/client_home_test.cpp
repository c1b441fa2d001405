// The model against a real vuskd through the client library's connections.
#include <csignal>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "vusk/client/signer.hpp"
#include "vusk/fsmodel/client_home.hpp"
#include "vusk/fsmodel/home_link.hpp"
#include "vusk/fsmodel/private_repository.hpp"
#include "vusk/fsmodel/sync.hpp"
#include "vusk/fsmodel/tree.hpp"
#include "vusk/segment/chunk_build.hpp"
#include "vusk/segment/header_field.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/spawn.hpp"
#include "vusk/testsupport/temp_dir.hpp"
#include "vusk/vuskd/repository/repository.hpp"

namespace vusk::fsmodel {
namespace {

using testsupport::Daemon;

std::string sample(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

class ClientHomeTest : public ::testing::Test {
 protected:
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  std::string socket_path() const { return sockets_.path() + "/home.sock"; }

  std::unique_ptr<Daemon> start_home(std::vector<std::string> args = {}) {
    return std::make_unique<Daemon>(
        testsupport::DaemonOptions{VUSKD_BINARY, {"unix+" + socket_path()}, std::move(args), {}});
  }

  std::shared_ptr<ClientHome> home(std::chrono::milliseconds deadline = kDefaultHomeDeadline) {
    auto signer = client::Signer::parse("ring1:ring0|" + std::string(Daemon::kRing0Token));
    EXPECT_TRUE(signer);
    return std::make_shared<ClientHome>(runtime_, client::parse_via("unix+" + socket_path()).value(), *signer,
                                        deadline);
  }

  std::unique_ptr<Tree> tree(bool read_from_home, std::uint64_t chunk_size = 4096) {
    auto repo = open_private_repository(loop_.io());
    EXPECT_TRUE(repo) << repo.error().full();
    TreeSettings s;
    s.rw = true;
    s.read_from_home = read_from_home;
    s.chunk_size = chunk_size;
    return std::make_unique<Tree>(*repo, std::move(s), home(),
                                  [this](const HomeRequest& request, const Error& error) {
                                    reconnects_.push_back(std::string(request.command_word()) + ": " +
                                                          error.message());
                                  });
  }

  static void commit(Tree& t, std::string_view path, std::string_view content) {
    auto written = t.write_file(path, 0, content);
    ASSERT_TRUE(written) << written.error().message();
    auto committed = t.commit_file(path);
    ASSERT_TRUE(committed) << committed.error().message();
  }

  // Reads `path` through a fresh model that reads at the home.
  std::string read_back(std::string_view path, std::size_t size) {
    auto reader = tree(true);
    // Chunks are read locally: fetch the ones the manifest names, as the
    // sync task would.
    if (auto info = reader->file_info(path); info && info->manifest) {
      for (const auto& chunk : info->manifest->chunks) {
        auto fetched = reader->fetch_remote("////" + chunk.hash);
        EXPECT_TRUE(fetched) << fetched.error().full();
      }
    }
    auto bytes = reader->read_file(path, 0, size);
    EXPECT_TRUE(bytes) << bytes.error().message();
    return bytes ? *bytes : std::string();
  }

  testsupport::TempDir sockets_;
  std::shared_ptr<HomeRuntime> runtime_ = HomeRuntime::start();
  IdleLoop loop_;
  std::vector<std::string> reconnects_;
};

TEST_F(ClientHomeTest, FlatAndChunkedCommitsReadBack) {
  auto daemon = start_home();
  auto writer = tree(false);
  const std::string flat = sample(1000);
  const std::string chunked = sample(3 * 4096 + 17);
  commit(*writer, "//g/a/d/flat", flat);
  commit(*writer, "//g/a/d/chunked", chunked);
  // Compared as booleans: a mismatch would print megabytes of binary.
  EXPECT_TRUE(read_back("//g/a/d/flat", flat.size()) == flat);
  const std::string got = read_back("//g/a/d/chunked", chunked.size());
  EXPECT_EQ(got.size(), chunked.size());
  EXPECT_TRUE(got == chunked);
  EXPECT_TRUE(reconnects_.empty());
}

// Content of about the chunk size fits one packet but not one ADD with its
// headers: it still reaches the home, and smaller content stays one packet.
TEST_F(ClientHomeTest, ContentTooLargeForOneAddIsCommittedAsChunks) {
  auto daemon = start_home();
  auto writer = tree(false, kChunkSize);
  const std::string full = sample(static_cast<std::size_t>(kChunkSize));
  const std::string small = sample(1000);
  commit(*writer, "//g/a/d/full", full);
  commit(*writer, "//g/a/d/small", small);
  auto reader = tree(true, kChunkSize);
  auto info = reader->file_info("//g/a/d/full");
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_TRUE(info->manifest);
  EXPECT_EQ(info->size, full.size());
  EXPECT_EQ(info->manifest->chunks.size(), 1u);
  EXPECT_TRUE(read_back("//g/a/d/full", full.size()) == full);
  auto small_info = reader->file_info("//g/a/d/small");
  ASSERT_TRUE(small_info) << small_info.error().message();
  EXPECT_FALSE(small_info->manifest);
  EXPECT_TRUE(reconnects_.empty());
}

// The command-line tool at the same home, as ring0.
testsupport::Ran vusk_tool(const std::string& home, const std::string& config, std::vector<std::string> args,
                           std::string input = "") {
  testsupport::Spawn spawn;
  spawn.program = VUSK_BINARY;
  spawn.args = std::move(args);
  spawn.input = std::move(input);
  spawn.env = {"PATH=/usr/bin:/bin", "HOME=" + config, "VUSK_CONFIG=" + config, "VUSK_HOME=" + home,
               "VUSK_SIGNER=ring1:ring0|" + std::string(Daemon::kRing0Token)};
  return testsupport::run(spawn);
}

TEST_F(ClientHomeTest, TheToolReadsCommitsAndItsUploadsReadHere) {
  auto daemon = start_home();
  const std::string home_text = "unix+" + socket_path();
  auto writer = tree(false);
  const std::string flat = sample(1000);
  const std::string chunked = sample(5 * 4096 + 3);
  commit(*writer, "//g/a/d/flat", flat);
  commit(*writer, "//g/a/d/chunked", chunked);
  for (const auto& [urc, content] : {std::pair{"//g/a/d/flat", &flat}, std::pair{"//g/a/d/chunked", &chunked}}) {
    const auto data = vusk_tool(home_text, sockets_.path(), {"data", urc});
    EXPECT_EQ(data.status, 0) << urc << ": " << data.err;
    EXPECT_TRUE(data.out == *content) << urc << ": " << data.out.size() << " bytes";
  }

  const auto added = vusk_tool(home_text, sockets_.path(), {"add", "//g/a/d/added"}, flat);
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_TRUE(read_back("//g/a/d/added", flat.size()) == flat);

  // A chunked upload: the chunk packets, then the manifest.
  auto chunks = segment::build_flat_chunk_packets("g", "a", "d/uploaded", chunked, 4096);
  ASSERT_TRUE(chunks) << chunks.error().message();
  for (const auto& chunk : *chunks) {
    auto stored = writer->home().send({HomeRequest::Command::Store, "", chunk.packet});
    ASSERT_TRUE(stored) << stored.error().full();
  }
  auto headers = segment::build_flat_manifest_headers(*chunks, chunked.size(), {});
  ASSERT_TRUE(headers) << headers.error().message();
  auto manifest = packet::create_plex("g", "a", "d/uploaded", packet::Tai::now().text(),
                                      segment::header_pairs(*headers), "");
  ASSERT_TRUE(manifest) << manifest.error().message();
  auto stored = writer->home().send({HomeRequest::Command::Store, "", *manifest});
  ASSERT_TRUE(stored) << stored.error().full();
  const std::string got = read_back("//g/a/d/uploaded", chunked.size());
  EXPECT_EQ(got.size(), chunked.size());
  EXPECT_TRUE(got == chunked);
}

TEST_F(ClientHomeTest, MissingAtHomeIsNotFound) {
  auto daemon = start_home();
  auto reader = tree(true);
  auto got = reader->home().send({HomeRequest::Command::Get, "//g/a/nothing-here", {}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), ErrorCode::NotFound) << got.error().full();
  EXPECT_TRUE(reconnects_.empty());
}

TEST_F(ClientHomeTest, HomeRestartedBetweenCommitsReconnectsOnce) {
  auto daemon = start_home();
  auto writer = tree(false);
  commit(*writer, "//g/a/d/f", "one");
  daemon->stop();
  daemon.reset();
  daemon = start_home();
  commit(*writer, "//g/a/d/f", "two");
  // The first call after the restart is the GET that loads the version
  // the first commit left only at the home; the new home has none.
  ASSERT_EQ(reconnects_.size(), 1u);
  EXPECT_TRUE(reconnects_[0].starts_with("GET: ")) << reconnects_[0];
  EXPECT_EQ(read_back("//g/a/d/f", 3), "two");
}

TEST_F(ClientHomeTest, SyncSeesVersionAddedAtHome) {
  auto daemon = start_home();
  auto synced = open_private_repository(loop_.io());
  ASSERT_TRUE(synced);
  SyncSettings settings;
  settings.pause = std::chrono::milliseconds(100);
  auto task = std::make_unique<SyncTask>(home(), *synced, settings);

  // A model over the synced repository that never asks the home.
  TreeSettings local;
  Tree seen(*synced, local, nullptr, nullptr);
  auto writer = tree(false);
  bool found = false;
  // The subscription may not have reached the home yet: add again until a
  // version arrives (bounded).
  for (int round = 0; round < 20 && !found; ++round) {
    commit(*writer, "//g/a/d/w", "round " + std::to_string(round));
    for (int i = 0; i < 20 && !found; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      found = static_cast<bool>(seen.file_info("//g/a/d/w"));
    }
  }
  // The task waits for the next line: ending the runtime ends the wait.
  runtime_->shutdown();
  task.reset();
  EXPECT_TRUE(found);
}

// A WATCH the home refuses is a failed cycle, with the home's reason.
TEST_F(ClientHomeTest, RefusedWatchIsAWatchErrorWithTheHomesReason) {
  auto daemon = start_home({"--disable", "WATCH"});
  auto synced = open_private_repository(loop_.io());
  ASSERT_TRUE(synced);
  auto sync_home = home();
  std::atomic<bool> stop{false};
  auto cycle = run_watch_sync(*sync_home, **synced, stop, SyncSettings{});
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().message(), "INVALID: command disabled: \xF0\x9F\x96\xA7WATCH");
  EXPECT_EQ(cycle.error().code(), ErrorCode::Invalid);
}

// Polls `done` until it holds or 20 s pass.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A stopped home: a call fails once its deadline has passed; while that
// call is still unanswered, calls on other links fail at once rather than
// wait out a deadline each; once the home goes on and answers, calls
// succeed again.
TEST_F(ClientHomeTest, FrozenHomeFailsCallsAtTheDeadlineAndRecovers) {
  auto daemon = start_home();
  auto connector = home(std::chrono::milliseconds(2000));
  HomeLink link(connector, nullptr);
  HomeLink other(connector, nullptr);
  const HomeRequest list{HomeRequest::Command::List, "//g/", {}};
  // The calls around the stop may themselves outlast the short deadline on
  // a loaded machine; only the calls made while the home is stopped are
  // held to it.
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(link.send(list)); }));
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(other.send(list)); }));
  ASSERT_EQ(::kill(daemon->pid(), SIGSTOP), 0);
  auto frozen = link.send(list);
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error().message(), "no answer from the home within 2 s");
  for (HomeLink* l : {&link, &other}) {
    auto refused = l->send(list);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "no answer from the home within 2 s");
  }
  ASSERT_EQ(::kill(daemon->pid(), SIGCONT), 0);
  EXPECT_TRUE(eventually([&] { return static_cast<bool>(link.send(list)); }));
  EXPECT_TRUE(eventually([&] { return static_cast<bool>(other.send(list)); }));
}

// Ending the runtime ends a wait at a stopped home at once.
TEST_F(ClientHomeTest, ShutdownEndsAWaitAtTheHome) {
  auto daemon = start_home();
  HomeLink link(home(), nullptr);
  const HomeRequest list{HomeRequest::Command::List, "//g/", {}};
  ASSERT_TRUE(link.send(list));
  ASSERT_EQ(::kill(daemon->pid(), SIGSTOP), 0);
  std::thread waiter([&] {
    auto got = link.send(list);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "home link closed");
  });
  // Whether the shutdown comes before or during the send, the send fails
  // at once rather than after 30 s.
  runtime_->shutdown();
  waiter.join();
  ASSERT_EQ(::kill(daemon->pid(), SIGCONT), 0);
}

}  // namespace
}  // namespace vusk::fsmodel
