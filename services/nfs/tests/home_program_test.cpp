// The built vusk_nfs against a running vuskd home, as users meet them:
// libnfs's tools read and copy through the NFS port, `vusk` adds content
// at the home after the start, and the home is asked what arrived.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "rpc_client.hpp"
#include "vusk/client/calls.hpp"
#include "vusk/client/client.hpp"
#include "vusk/client/greeting.hpp"
#include "vusk/client/lines.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/segment/chunk_build.hpp"
#include "vusk/testsupport/background.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/spawn.hpp"
#include "vusk/nfs/handle.hpp"
#include "vusk/nfs/nfs.hpp"
#include "vusk/nfs/xdr.hpp"
#include "vusk/testsupport/temp_dir.hpp"

extern char** environ;

namespace vusk::nfs {
namespace {

using namespace std::chrono_literals;
using testsupport::Ran;

const std::string kRing0 = "ring1:ring0|" + std::string(testsupport::Daemon::kRing0Token);

bool have_libnfs() { return ::access("/usr/bin/nfs-cp", X_OK) == 0; }

Ran nfs_tool(const std::string& name, std::vector<std::string> args) {
  return testsupport::run({"/usr/bin/" + name, std::move(args), "", testsupport::Stdin::Closed,
                           testsupport::Stdout::Pipe, {"PATH=/usr/bin:/bin"}, ""});
}

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * seed) ^ (i >> 13));
  return out;
}

// One vusk_nfs process on 127.0.0.1 port 0; killed with SIGKILL when
// dropped. Its log goes to a file.
class NfsProcess {
 public:
  NfsProcess(const std::string& log_path, std::vector<std::string> args, std::vector<std::string> env = {})
      : process_(spawn(log_path, std::move(args), std::move(env))) {
    const std::string lead = "vusk-nfs listening on 127.0.0.1:";
    const std::string& line = process_.first_line();
    if (line.starts_with(lead)) port_ = line.substr(lead.size());
  }

  bool up() const { return !port_.empty(); }
  const std::string& port() const { return port_; }
  // An nfs:// URL of `path` under the export ("" lists the root).
  std::string url(const std::string& path) const {
    const std::string q = "?nfsport=" + port_ + "&mountport=" + port_ + "&version=3";
    return path.empty() ? "nfs://127.0.0.1/" + q : "nfs://127.0.0.1//" + path + q;
  }
  void kill() { process_.kill(); }

 private:
  static testsupport::BackgroundSpawn spawn(const std::string& log_path, std::vector<std::string> args,
                                            std::vector<std::string> env) {
    args.insert(args.begin(), {VUSK_NFS_BINARY, "--bind", "127.0.0.1:0"});
    env.insert(env.begin(), "PATH=/usr/bin:/bin");
    return {std::move(args), std::move(env), log_path, std::nullopt, 60s};
  }
  testsupport::Background process_;
  std::string port_;
};

class NfsWithHome : public ::testing::Test {
 protected:
  std::string home() const { return daemon_.endpoint("tcp"); }

  // Started with `home_text` as its home (the home's TCP endpoint when
  // empty) and `env` besides PATH; its log is log_of(started_).
  std::unique_ptr<NfsProcess> start_nfs(std::vector<std::string> args, std::string home_text = "",
                                        std::vector<std::string> env = {}) {
    if (home_text.empty()) home_text = home();
    args.insert(args.begin(), {"--home", home_text, "--signer", kRing0, "--root", "//g/a/l"});
    auto nfs = std::make_unique<NfsProcess>(dir_.path() + "/nfs" + std::to_string(++started_) + ".log",
                                            std::move(args), std::move(env));
    EXPECT_TRUE(nfs->up());
    return nfs;
  }

  // start_nfs, then waits until its subscription has reached the home:
  // WATCH carries no history, so only what is added after that shows.
  std::unique_ptr<NfsProcess> start_following(std::vector<std::string> args, std::string home_text,
                                              std::vector<std::string> env = {}) {
    const std::size_t mark = daemon_.output().size();
    auto nfs = start_nfs(std::move(args), std::move(home_text), std::move(env));
    EXPECT_TRUE(daemon_.wait_for_output("RX: WATCH //g/a/l", mark)) << daemon_.output().substr(mark);
    return nfs;
  }

  std::string log_of(int started) const {
    std::string log;
    if (FILE* f = std::fopen((dir_.path() + "/nfs" + std::to_string(started) + ".log").c_str(), "r")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) log.append(buf, n);
      std::fclose(f);
    }
    return log;
  }

  Ran vusk(std::vector<std::string> args, std::string input = "") {
    return testsupport::run({VUSK_BINARY, std::move(args), std::move(input), testsupport::Stdin::Pipe,
                             testsupport::Stdout::Pipe,
                             {"PATH=/usr/bin:/bin", "HOME=" + dir_.path(), "VUSK_CONFIG=" + dir_.path(),
                              "VUSK_HOME=" + home(), "VUSK_SIGNER=" + kRing0},
                             ""});
  }

  client::Client connect_home() {
    auto target = client::parse_via(home());
    EXPECT_TRUE(target);
    auto c = client::connect(*target, client::Signer::parse(kRing0).value());
    EXPECT_TRUE(c) << c.error().to_string();
    return std::move(*c);
  }

  // What `nfs-cat` shows of `path`, once it shows exactly `want`.
  bool shows(const NfsProcess& nfs, const std::string& path, const std::string& want) {
    return eventually([&] {
      const Ran cat = nfs_tool("nfs-cat", {nfs.url(path)});
      return cat.status == 0 && cat.out == want;
    });
  }

  std::string local_file(const std::string& name, const std::string& bytes) {
    return dir_.write_file(name, bytes);
  }

  testsupport::Daemon daemon_{{VUSKD_BINARY, {"tcp+127.0.0.1:0", "quib+127.0.0.1:0"}, {}, {}}};
  testsupport::TempDir dir_{"vusk-nfs-home"};
  int started_ = 0;
};

// WATCH carries no history: everything here is added after the start.
TEST_F(NfsWithHome, VersionsAddedAtTheHomeShowThrough) {
  if (!have_libnfs()) GTEST_SKIP() << "libnfs-utils not installed";
  auto nfs = start_nfs({});
  ASSERT_TRUE(nfs->up());
  const Ran added = vusk({"add", "-H", "Stat-Mode: 0640", "-H", "Stat-Uid: 1234", "-H",
                          "Stat-Gid: 5678", "//g/a/l/plain.txt"},
                         "first");
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_TRUE(shows(*nfs, "plain.txt", "first"));
  const Ran ls = nfs_tool("nfs-ls", {nfs->url("")});
  EXPECT_EQ(ls.status, 0) << ls.err;
  const auto at = ls.out.find("plain.txt");
  ASSERT_NE(at, std::string::npos) << ls.out;
  const std::string line = ls.out.substr(ls.out.rfind('\n', at) + 1, at - ls.out.rfind('\n', at) - 1);
  EXPECT_TRUE(line.starts_with("-rw-r-----")) << line;
  EXPECT_NE(line.find(" 1234 "), std::string::npos) << line;
  EXPECT_NE(line.find(" 5678 "), std::string::npos) << line;

  // A later version replaces what is shown.
  ASSERT_EQ(vusk({"add", "//g/a/l/plain.txt"}, "second version").status, 0);
  EXPECT_TRUE(shows(*nfs, "plain.txt", "second version"));

  // One byte more than a chunk: two chunk packets and a manifest.
  const std::string big = pattern(33554433, 131);
  auto chunks = segment::build_flat_chunk_packets("g", "a", "l/big.bin", big, 33554432);
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 2u);
  auto c = connect_home();
  for (const auto& chunk : *chunks) {
    auto stored = client::store(c, chunk.packet);
    ASSERT_TRUE(stored) << stored.error().to_string();
  }
  auto headers = segment::build_flat_manifest_headers(*chunks, big.size(), {});
  ASSERT_TRUE(headers);
  std::vector<std::string> args{"add"};
  for (const auto& h : *headers) args.insert(args.end(), {"-H", h.name + ": " + h.value});
  args.push_back("//g/a/l/big.bin");
  ASSERT_EQ(vusk(args).status, 0);
  EXPECT_TRUE(shows(*nfs, "big.bin", big));
}

TEST_F(NfsWithHome, CopiesReachTheHomeOnlyWithRw) {
  if (!have_libnfs()) GTEST_SKIP() << "libnfs-utils not installed";
  auto rw = start_nfs({"--rw"});
  auto ro = start_nfs({});
  ASSERT_TRUE(rw->up() && ro->up());
  const std::string content = pattern(1500000, 7);
  const std::string src = local_file("src.bin", content);

  const Ran cp = nfs_tool("nfs-cp", {src, rw->url("c.bin")});
  EXPECT_EQ(cp.status, 0) << cp.err;
  EXPECT_NE(cp.out.find("copied " + std::to_string(content.size()) + " bytes"), std::string::npos) << cp.out;
  const Ran data = vusk({"data", "//g/a/l/c.bin"});
  EXPECT_EQ(data.status, 0) << data.err;
  EXPECT_TRUE(data.out == content);

  struct Case {
    const char* name;
    const NfsProcess* nfs;
    const char* path;
    std::string message;  // in the tool's output
    std::string at_home;  // `vusk data` afterwards; empty: nothing stored
  };
  const std::vector<Case> cases = {
      {"existing name", rw.get(), "c.bin", "", content},
      {"without --rw", ro.get(), "d.bin", "NFS3ERR_ROFS", ""},
  };
  const std::string other = local_file("other.bin", "other");
  for (const Case& c : cases) {
    const Ran refused = nfs_tool("nfs-cp", {other, c.nfs->url(c.path)});
    EXPECT_EQ(refused.status, 10) << c.name << refused.out << refused.err;
    EXPECT_NE((refused.out + refused.err).find(c.message), std::string::npos) << c.name << refused.err;
    const Ran after = vusk({"data", std::string("//g/a/l/") + c.path});
    EXPECT_EQ(after.status == 0, !c.at_home.empty()) << c.name << after.err;
    EXPECT_TRUE(after.out == c.at_home) << c.name;
  }
}

TEST_F(NfsWithHome, SealModes) {
  if (!have_libnfs()) GTEST_SKIP() << "libnfs-utils not installed";
  const packet::KeyTexts key = packet::generate_signing_verifying_pair();
  auto greeter = connect_home();
  auto greeting = greeter.hello();
  ASSERT_TRUE(greeting);
  struct Case {
    const char* name;  // also the file's name
    std::vector<std::string> args;
    packet::PacketType type;
    std::string seal_by;
  };
  const std::vector<Case> cases = {
      {"local-key", {"--seal-with", key.signing_key}, packet::PacketType::Seal, key.verification_key},
      {"home-seals", {"--seal-with", "oldest"}, packet::PacketType::Seal, greeting->repo_verifying_key},
      {"unsigned", {}, packet::PacketType::Plex, ""},
  };
  const std::string src = local_file("sealed.txt", "sealed content");
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--rw");
    auto nfs = start_nfs(args);
    const std::string name = c.name;
    const Ran cp = nfs_tool("nfs-cp", {src, nfs->url(name)});
    EXPECT_EQ(cp.status, 0) << c.name << cp.err;
    auto home = connect_home();
    auto got = client::get(home, "//g/a/l/" + name);
    ASSERT_TRUE(got) << c.name << got.error().to_string();
    EXPECT_EQ(got->packet_type(), c.type) << c.name;
    EXPECT_EQ(got->data(), "sealed content") << c.name;
    EXPECT_EQ(got->unpack().seal_by.value_or(""), c.seal_by) << c.name;
    // The signing key reaches neither the process's output nor its log.
    nfs->kill();
    EXPECT_EQ(log_of(started_).find(key.signing_key), std::string::npos) << c.name;
  }
}

// The commit stores the chunks first and the version that names them last,
// so a crash part way leaves the home as it was or with the whole file.
// (libnfs copies only to new names: an existing one is refused.)
TEST_F(NfsWithHome, KilledDuringALargeCommit) {
  if (!have_libnfs()) GTEST_SKIP() << "libnfs-utils not installed";
  auto nfs = start_nfs({"--rw"});
  ASSERT_TRUE(nfs->up());
  ASSERT_EQ(vusk({"add", "//g/a/l/big.bin"}, "old").status, 0);
  const std::string fresh = pattern(3 * 33554432 + 99, 29);
  const std::string src = local_file("fresh.bin", fresh);
  // libnfs reconnects after the kill: its copy is cut off by time.
  std::thread cp([&] {
    (void)testsupport::run({"/usr/bin/timeout", {"30", "/usr/bin/nfs-cp", src, nfs->url("big2.bin")}, "",
                            testsupport::Stdin::Closed, testsupport::Stdout::Pipe, {"PATH=/usr/bin:/bin"}, ""});
  });
  auto home = connect_home();
  const bool chunk_seen = eventually(
      [&] {
        auto listed = client::send_command(home, client::kListWord, "//g/a/l");
        return listed && listed->find(".chunk.") != std::string::npos;
      },
      120s);
  nfs->kill();
  cp.join();
  EXPECT_TRUE(chunk_seen);
  const Ran old = vusk({"data", "//g/a/l/big.bin"});
  EXPECT_EQ(old.out, "old");
  const Ran fresh_at_home = vusk({"data", "//g/a/l/big2.bin"});
  EXPECT_TRUE(fresh_at_home.status != 0 || fresh_at_home.out == fresh)
      << fresh_at_home.out.size() << " bytes";
}

// A home reached over QUIB is followed like any other.
TEST_F(NfsWithHome, AQuibHomeIsFollowed) {
  if (!have_libnfs()) GTEST_SKIP() << "libnfs-utils not installed";
  auto nfs = start_following({}, daemon_.endpoint("quib"));
  ASSERT_TRUE(nfs->up());
  ASSERT_EQ(vusk({"add", "//g/a/l/over-quib.txt"}, "first").status, 0);
  EXPECT_TRUE(shows(*nfs, "over-quib.txt", "first"));
  ASSERT_EQ(vusk({"add", "//g/a/l/over-quib.txt"}, "second").status, 0);
  EXPECT_TRUE(shows(*nfs, "over-quib.txt", "second"));
  EXPECT_EQ(log_of(started_).find("WATCH error"), std::string::npos) << log_of(started_);
}

TEST_F(NfsWithHome, ARefusedWatchIsAWatchErrorWithTheHomesReason) {
  testsupport::Daemon refusing{{VUSKD_BINARY, {"quib+127.0.0.1:0"}, {"--disable", "WATCH"}, {}}};
  auto nfs = start_nfs({}, refusing.endpoint("quib"));
  ASSERT_TRUE(nfs->up());
  const std::string line =
      "[warning] sync: WATCH error: INVALID: command disabled: \xF0\x9F\x96\xA7WATCH\n";
  EXPECT_TRUE(eventually([&] { return log_of(started_).find(line) != std::string::npos; }, 20s))
      << log_of(started_);
  EXPECT_EQ(log_of(started_).find("sync: WATCH stream ended"), std::string::npos) << log_of(started_);
}

// CREATE, WRITE and COMMIT of `name` in the export root `root` over one
// raw connection: the COMMIT's status, none when a step before it failed.
std::optional<std::uint32_t> commit_new_file(const std::string& port, const std::string& root,
                                             const std::string& name) {
  using testing::be32;
  using testing::call_bytes;
  testing::Client c("127.0.0.1:" + port);
  XdrWriter create;
  create.put_opaque(handle_bytes(make_handle(root, root, true)));
  create.put_string(name);
  for (int i = 0; i < 7; ++i) create.put_u32(0);  // UNCHECKED, no attribute set
  const auto created = c.call(call_bytes(1, 100003, 3, 8, create.bytes()));
  if (!created || created->substr(24, 4) != be32(kNfs3Ok)) return std::nullopt;
  const std::string file(handle_bytes(make_handle(root, root + "/" + name, false)));
  XdrWriter write;
  write.put_opaque(file);
  write.put_u64(0);
  write.put_u32(4);
  write.put_u32(0);  // UNSTABLE
  write.put_opaque("data");
  const auto wrote = c.call(call_bytes(2, 100003, 3, 7, write.bytes()));
  if (!wrote || wrote->substr(24, 4) != be32(kNfs3Ok)) return std::nullopt;
  XdrWriter commit;
  commit.put_opaque(file);
  commit.put_u64(0);
  commit.put_u32(0);
  const auto committed = c.call(call_bytes(3, 100003, 3, 21, commit.bytes()));
  if (!committed || committed->size() < 28) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(committed->data() + 24);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// With the home stopped, a COMMIT fails with NFS3ERR_IO once the deadline
// has passed, another client's listing is served meanwhile, and commits
// reach the home again once it goes on.
TEST_F(NfsWithHome, AStoppedHomeFailsCallsAtTheirDeadline) {
  if (!have_libnfs()) GTEST_SKIP() << "libnfs-utils not installed";
  const std::string src = local_file("stopped.txt", "copied");
  for (const char* transport : {"tcp", "quib"}) {
    SCOPED_TRACE(transport);
    auto nfs = start_following({"--rw"}, daemon_.endpoint(transport), {"VUSK_HOME_TIMEOUT=2"});
    ASSERT_TRUE(nfs->up());
    const std::string name = std::string("before-") + transport;
    // A loaded machine may make the copy outlast the short deadline; only
    // the calls made while the home is stopped are held to it.
    ASSERT_TRUE(eventually([&] { return nfs_tool("nfs-cp", {src, nfs->url(name)}).status == 0; }));
    ASSERT_TRUE(shows(*nfs, name, "copied"));

    ASSERT_EQ(::kill(daemon_.pid(), SIGSTOP), 0);
    // Each client in a task of its own: should one hang, the home goes on
    // and the test fails instead of hanging with it.
    auto commit = std::async(std::launch::async, [&] {
      return commit_new_file(nfs->port(), "//g/a/l", std::string("during-") + transport);
    });
    auto listing = std::async(std::launch::async, [&] { return nfs_tool("nfs-ls", {nfs->url("")}); });
    const bool committed = commit.wait_for(30s) == std::future_status::ready;
    const bool listed = listing.wait_for(30s) == std::future_status::ready;
    ::kill(daemon_.pid(), SIGCONT);
    ASSERT_TRUE(committed && listed);
    EXPECT_EQ(commit.get(), std::optional<std::uint32_t>(kNfs3ErrIo));
    const Ran ls = listing.get();
    EXPECT_EQ(ls.status, 0) << ls.err;
    EXPECT_NE(ls.out.find(name), std::string::npos) << ls.out;

    // Calls fail at once until the request given up on is answered.
    int attempt = 0;
    std::string after;
    EXPECT_TRUE(eventually([&] {
      after = std::string("after-") + transport + std::to_string(++attempt);
      return commit_new_file(nfs->port(), "//g/a/l", after) == std::optional<std::uint32_t>(kNfs3Ok);
    }, 20s)) << log_of(started_);
    EXPECT_EQ(vusk({"data", "//g/a/l/" + after}).out, "data");
  }
}

}  // namespace
}  // namespace vusk::nfs
