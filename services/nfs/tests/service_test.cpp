// The service in-process on 127.0.0.1 port 0, spoken to by raw RPC over
// real sockets: record marking, call header refusals, program dispatch,
// MOUNT, per-connection handles and the stop flag.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "memory_tree.hpp"
#include "rpc_bytes.hpp"
#include "rpc_client.hpp"
#include "vusk/nfs/embedded.hpp"
#include "vusk/nfs/handle.hpp"
#include "vusk/nfs/nfs.hpp"
#include "vusk/nfs/rpc.hpp"
#include "vusk/testsupport/spawn.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::nfs {
namespace {

using namespace std::chrono_literals;
using testing::be32;
using testing::call_bytes;
using testing::Client;
using testing::framed;

std::string words(std::initializer_list<std::uint32_t> ws) {
  std::string out;
  for (auto w : ws) out += be32(w);
  return out;
}

class NfsService : public ::testing::Test {
 protected:
  // Seeds the shared store with a file called f.txt under the configured root and under //g/a/l,
  // then starts run_service on its own thread and blocks until the service reports readiness. The
  // hook copies make_tree_ when start runs, so a test must set make_tree_ before calling start.
  void start(InProcessRuntimeConfig config) {
    auto [sender, receiver] = ReadyChannel::make();
    ServiceHooks hooks;
    store_->emplace(child_path(config.root, "f.txt"), testing::MemoryFile{"hello", {}, {}, {}, {}});
    store_->emplace("//g/a/l/f.txt", testing::MemoryFile{"hello", {}, {}, {}, {}});
    hooks.make_tree = [store = store_, custom = make_tree_](const ConnectionConfig& s) -> std::unique_ptr<VuskTree> {
      if (custom) return custom(s);
      return std::make_unique<testing::MemoryTree>(s.root, s.rw, store);
    };
    // result_ is written on this thread; tests read it only after joining, as in the stop-flag and
    // memory tests.
    thread_ = std::thread([this, config, hooks, s = std::move(sender)]() mutable {
      result_ = run_service(config, stop_, false, std::move(s), hooks);
    });
    // An empty answer means the service failed or stayed silent for 60 s. ASSERT_TRUE then returns
    // from start, leaving addr_ empty.
    auto ready = receiver.wait(60s);
    ASSERT_TRUE(ready);
    addr_ = ready->addr;
  }
  // Stops and joins even when a test has already joined. In that case joinable() is false, so no
  // thread is joined twice.
  void TearDown() override {
    stop_->store(true);
    if (thread_.joinable()) thread_.join();
  }
  // Port 0 lets the system pick a free port. addr_ then carries the port actually bound.
  static InProcessRuntimeConfig config() {
    InProcessRuntimeConfig c;
    c.bind = "127.0.0.1:0";
    return c;
  }

  // Shared with every connection's MemoryTree, so tests can read what a connection has committed
  // straight from the map.
  std::shared_ptr<testing::MemoryTree::Store> store_ = std::make_shared<testing::MemoryTree::Store>();
  // When set, makes each connection's tree instead of a plain MemoryTree.
  std::function<std::unique_ptr<VuskTree>(const ConnectionConfig&)> make_tree_;
  // Held by shared_ptr because run_service receives the same flag; storing true is how every test
  // ends the service.
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::thread thread_;
  std::optional<std::string> result_;
  std::string addr_;
};

// Encodes a handle as one XDR opaque, which is the whole argument of NFS procedure 1 (GETATTR) as
// used below.
std::string handle_arg(const Handle& h) {
  XdrWriter w;
  w.put_opaque(handle_bytes(h));
  return w.take();
}

// Every refusal is sent on one client, so each reply must come back without the connection
// closing. Accepted replies are xid, 1, 0, an empty AUTH_NONE verifier (0, 0), then accept_stat: 1
// PROG_UNAVAIL, 2 PROG_MISMATCH with versions 3 to 3, 3 PROC_UNAVAIL, 4 GARBAGE_ARGS. Denied
// replies carry 1 and then either RPC_MISMATCH with 2 to 2, or AUTH_ERROR with 5. An empty record
// has no readable xid, so its reply uses xid 0.
TEST_F(NfsService, CallHeaderRefusalsKeepTheConnection) {
  start(config());
  EXPECT_TRUE(addr_.starts_with("127.0.0.1:"));
  EXPECT_NE(addr_, "127.0.0.1:0");
  Client c(addr_);
  struct Case {
    const char* name;
    std::string record;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"empty record", "", words({0, 1, 0, 0, 0, 4})},
      {"five bytes", words({7}) + "x", words({7, 1, 0, 0, 0, 4})},
      {"reply message", words({8, 1, 2, 100003}), words({8, 1, 0, 0, 0, 4})},
      {"rpc version 3", words({9, 0, 3}), words({9, 1, 1, 0, 2, 2})},
      {"auth flavour 6", call_bytes(10, 100003, 3, 0, {}, 6), words({10, 1, 1, 1, 5})},
      {"port mapper", call_bytes(11, 100000, 2, 0), words({11, 1, 0, 0, 0, 1})},
      {"nfs version 4", call_bytes(12, 100003, 4, 0), words({12, 1, 0, 0, 0, 2, 3, 3})},
      {"mount version 1", call_bytes(13, 100005, 1, 0), words({13, 1, 0, 0, 0, 2, 3, 3})},
      {"nfs procedure 22", call_bytes(14, 100003, 3, 22), words({14, 1, 0, 0, 0, 3})},
      {"mount procedure 6", call_bytes(15, 100005, 3, 6), words({15, 1, 0, 0, 0, 3})},
      {"nfs null", call_bytes(16, 100003, 3, 0), words({16, 1, 0, 0, 0, 0})},
  };
  // Streams the case name so a failing case can be told apart in the output.
  for (const auto& k : cases) EXPECT_EQ(c.call(k.record), k.reply) << k.name;
}

// The null call is split into fragments of 5 and 7 bytes, with the rest in a final fragment whose
// top bit is set. This checks that fragments are joined before decoding.
TEST_F(NfsService, FragmentsPausesAndOversizedRecords) {
  start(config());
  Client c(addr_);
  const std::string null = call_bytes(21, 100003, 3, 0);
  // Three fragments, the first two without the last-fragment bit.
  c.send(be32(5) + null.substr(0, 5) + be32(7) + null.substr(5, 7) +
         be32(0x80000000u | static_cast<std::uint32_t>(null.size() - 12)) + null.substr(12));
  EXPECT_EQ(c.reply(), build_accepted_reply(21, ""));
  // Half a record, two seconds of silence, then the rest.
  const std::string whole = framed(call_bytes(22, 100003, 3, 0));
  // The split at byte 10 falls inside the call header. The two-second pause shows that a partial
  // record is kept and not timed out.
  c.send(whole.substr(0, 10));
  std::this_thread::sleep_for(2s);
  c.send(whole.substr(10));
  EXPECT_EQ(c.reply(), build_accepted_reply(22, ""));
  // A fragment announcing 64 MiB + 1 ends the connection without a reply.
  c.send(be32(0x80000000u | (kMaxFragment + 1)));
  EXPECT_TRUE(c.closed());
  // The service goes on.
  Client d(addr_);
  EXPECT_EQ(d.call(call_bytes(23, 100003, 3, 0)), build_accepted_reply(23, ""));
}

// MNT of "/" returns the root handle. substr(24) skips the six-word accepted header. The rest is
// status 0, a 32-byte handle, and two auth flavours, 0 and 1.
TEST_F(NfsService, MountAndHandlesPerConnection) {
  start(config());
  Client a(addr_);
  XdrWriter path;
  path.put_string("/");
  const auto mnt = a.call(call_bytes(31, 100005, 3, 1, path.bytes()));
  ASSERT_TRUE(mnt);
  const Handle root = make_handle("//", "//", true);
  EXPECT_EQ(mnt->substr(24), words({0, 32}) + std::string(handle_bytes(root)) + words({2, 0, 1}));

  // LOOKUP g on the first connection.
  XdrWriter lookup;
  lookup.put_opaque(handle_bytes(root));
  lookup.put_string("g");
  // LOOKUP (procedure 3) returns status 0 at offset 24, the handle length at 28, and the 32 handle
  // bytes at 32.
  const auto found = a.call(call_bytes(32, 100003, 3, 3, lookup.bytes()));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->substr(24, 8), words({0, 32}));
  const Handle g = make_handle("//", "//g", true);
  EXPECT_EQ(found->substr(32, 32), handle_bytes(g));

  // A second connection: the root works, the looked-up handle is stale.
  Client b(addr_);
  // A fresh connection knows only the root. A handle learned by LOOKUP on connection a is stale on
  // b but still valid on a.
  const auto root_attrs = b.call(call_bytes(33, 100003, 3, 1, handle_arg(root)));
  ASSERT_TRUE(root_attrs);
  EXPECT_EQ(root_attrs->substr(24, 4), be32(kNfs3Ok));
  EXPECT_EQ(b.call(call_bytes(34, 100003, 3, 1, handle_arg(g))),
            build_accepted_reply(34, be32(kNfs3ErrStale)));
  EXPECT_EQ(a.call(call_bytes(35, 100003, 3, 1, handle_arg(g)))->substr(24, 4), be32(kNfs3Ok));
}

// Buffers belong to their connection: written but not committed is gone
// with it, and invisible to others meanwhile.
TEST_F(NfsService, UncommittedWritesEndWithTheirConnection) {
  auto c = config();
  c.root = "//g/a/l";
  c.rw = true;
  start(c);
  // The file handle is built directly, but the server accepts it only after this connection has
  // looked up f.txt. So each connection does the LOOKUP before WRITE or READ.
  const Handle file = make_handle(c.root, "//g/a/l/f.txt", false);
  XdrWriter lookup;
  lookup.put_opaque(handle_bytes(make_handle(c.root, c.root, true)));
  lookup.put_string("f.txt");
  XdrWriter write;
  write.put_opaque(handle_bytes(file));
  write.put_u64(0);
  write.put_u32(5);
  // Stable mode 0 makes this an UNSTABLE WRITE of five bytes at offset 0. The data stays in
  // connection a's buffer, and no COMMIT follows.
  write.put_u32(0);
  write.put_opaque("HELLO");
  {
    Client a(addr_);
    ASSERT_EQ(a.call(call_bytes(61, 100003, 3, 3, lookup.bytes()))->substr(24, 4), be32(kNfs3Ok));
    EXPECT_EQ(a.call(call_bytes(62, 100003, 3, 7, write.bytes()))->substr(24, 4), be32(kNfs3Ok));
    Client b(addr_);
    ASSERT_EQ(b.call(call_bytes(63, 100003, 3, 3, lookup.bytes()))->substr(24, 4), be32(kNfs3Ok));
    // While a is still open, its buffered "HELLO" has not reached the shared store.
    EXPECT_EQ(store_->at("//g/a/l/f.txt").data, "hello");
  }
  Client d(addr_);
  ASSERT_EQ(d.call(call_bytes(64, 100003, 3, 3, lookup.bytes()))->substr(24, 4), be32(kNfs3Ok));
  XdrWriter read;
  read.put_opaque(handle_bytes(file));
  read.put_u64(0);
  read.put_u32(100);
  const auto got = d.call(call_bytes(65, 100003, 3, 6, read.bytes()));
  ASSERT_TRUE(got);
  // READ (procedure 6) of up to 100 bytes returns length 5 and "hello", padded with 3 zero bytes
  // to XDR's 4-byte boundary.
  EXPECT_TRUE(got->ends_with(be32(5) + "hello" + std::string(3, '\0')));
  EXPECT_EQ(store_->at("//g/a/l/f.txt").data, "hello");
}

// Setting the flag must end the service even while a connection sits idle. An empty result_ means
// run_service returned without an error.
TEST_F(NfsService, StopFlagEndsIdleConnectionsAndTheService) {
  start(config());
  Client c(addr_);
  EXPECT_EQ(c.call(call_bytes(41, 100003, 3, 0)), build_accepted_reply(41, ""));
  stop_->store(true);
  thread_.join();
  EXPECT_FALSE(result_);
  EXPECT_TRUE(c.closed());
}

// Running out of memory answers the call (SYSTEM_ERR) and the connection
// goes on; a connection that cannot start is still closed and counted out.
TEST_F(NfsService, MemoryFailuresAnswerTheCallAndCloseTheSocket) {
  // The counter is atomic because make_tree runs on the service thread. The second tree made
  // (connection b) throws bad_alloc. Other trees fail their writes with out-of-memory.
  auto made = std::make_shared<std::atomic<int>>(0);
  make_tree_ = [made, store = store_](const ConnectionConfig& s) -> std::unique_ptr<VuskTree> {
    if (++*made == 2) throw std::bad_alloc();
    auto tree = std::make_unique<testing::MemoryTree>(s.root, s.rw, store);
    tree->writes_run_out_of_memory = true;
    return tree;
  };
  auto c = config();
  c.rw = true;
  start(c);
  Client a(addr_);
  XdrWriter write;
  write.put_opaque(handle_bytes(make_handle("//", "//", true)));
  write.put_u64(0);
  write.put_u32(1);
  write.put_u32(0);
  write.put_opaque("x");
  // The failed write is answered with SYSTEM_ERR. The next call on the same connection still
  // succeeds.
  EXPECT_EQ(a.call(call_bytes(71, 100003, 3, 7, write.bytes())), system_error_reply(71));
  EXPECT_EQ(a.call(call_bytes(72, 100003, 3, 0)), build_accepted_reply(72, ""));
  Client b(addr_);
  EXPECT_TRUE(b.closed());
  Client d(addr_);
  // A third connection works, and the stop at the end still joins with no error. This shows b's
  // failed start left nothing behind that blocks shutdown.
  EXPECT_EQ(d.call(call_bytes(73, 100003, 3, 0)), build_accepted_reply(73, ""));
  stop_->store(true);
  thread_.join();
  EXPECT_FALSE(result_);
}

// Reads the second field of /proc/self/statm (resident pages) and multiplies it by the page size.
// For example, 1000 pages of 4096 bytes gives 4096000. It returns 0 when the file cannot be opened
// or parsed.
std::size_t rss_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0, resident = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu %lu", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Announced lengths reserve nothing: only bytes that arrive are held.
TEST_F(NfsService, AnnouncedFragmentsCostNoMemory) {
  start(config());
  Client probe(addr_);
  EXPECT_EQ(probe.call(call_bytes(50, 100003, 3, 0)), build_accepted_reply(50, ""));
  const std::size_t before = rss_bytes();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<Client>(addr_));
    // Each client announces a final fragment of kMaxFragment bytes but sends only four. Reserving
    // the announced sizes would cost 64 times that amount.
    clients.back()->send(be32(0x80000000u | kMaxFragment) + "abcd");
  }
  // The single worker has read every connection's bytes once this answers.
  EXPECT_EQ(probe.call(call_bytes(51, 100003, 3, 0)), build_accepted_reply(51, ""));
  const std::size_t after = rss_bytes();
  // Subtracting min(after, before) keeps the difference at zero when RSS shrank, instead of
  // wrapping around. Growth must stay under 16 MiB.
  EXPECT_LT(after - std::min(after, before), std::size_t{16} << 20);
}

std::string port_of(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }

// Runs /usr/bin/<tool> with stdin closed and stdout captured. The environment is reduced to a PATH
// of /usr/bin and /bin.
testsupport::Ran run_tool(const std::string& tool, std::vector<std::string> args) {
  return testsupport::run({"/usr/bin/" + tool, std::move(args), "", testsupport::Stdin::Closed,
                           testsupport::Stdout::Pipe, {"PATH=/usr/bin:/bin"}, ""});
}

// A real NFS client (libnfs): listing and reading through MOUNT, FSINFO,
// LOOKUP, READDIRPLUS and READ.
TEST_F(NfsService, LibnfsListsAndReads) {
  if (::access("/usr/bin/nfs-ls", X_OK) != 0) GTEST_SKIP() << "libnfs-utils not installed";
  auto c = config();
  c.root = "//g/a/l";
  start(c);
  // Both ports are the one service port, since one listener answers both the MOUNT and NFS
  // programs.
  const std::string q = "?nfsport=" + port_of(addr_) + "&mountport=" + port_of(addr_) + "&version=3";
  const auto ls = run_tool("nfs-ls", {"nfs://127.0.0.1/" + q});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find("f.txt"), std::string::npos) << ls.out;
  // The tree is not writable here, so the file is expected to show read-only permission bits.
  EXPECT_NE(ls.out.find("-r--r--r--"), std::string::npos) << ls.out;
  const auto cat = run_tool("nfs-cat", {"nfs://127.0.0.1//f.txt" + q});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, "hello");
}

// libnfs's copy: CREATE GUARDED, LOOKUP, SETATTR size 0, UNSTABLE WRITEs
// of up to 1 MiB and COMMIT at close.
TEST_F(NfsService, LibnfsCopiesIntoAWritableTree) {
  if (::access("/usr/bin/nfs-cp", X_OK) != 0) GTEST_SKIP() << "libnfs-utils not installed";
  auto c = config();
  c.root = "//g/a/l";
  c.rw = true;
  start(c);
  testsupport::TempDir dir("vusk-nfs-cp");
  std::string content(3 * 1048576 + 17, '\0');
  // A repeating 23-letter pattern over 3 MiB + 17 bytes forces several WRITEs. It also makes any
  // byte landing at the wrong offset show up in the final comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  const std::string local = dir.write_file("src.bin", content);
  const std::string q = "?nfsport=" + port_of(addr_) + "&mountport=" + port_of(addr_) + "&version=3";
  const auto cp = run_tool("nfs-cp", {local, "nfs://127.0.0.1//new.bin" + q});
  EXPECT_EQ(cp.status, 0) << cp.err;
  EXPECT_NE(cp.out.find("copied " + std::to_string(content.size()) + " bytes"), std::string::npos)
      << cp.out;
  ASSERT_EQ(store_->count("//g/a/l/new.bin"), 1u);
  EXPECT_TRUE(store_->at("//g/a/l/new.bin").data == content);
  // Again to the same name: the guarded create is refused, nothing changes.
  const std::string other = dir.write_file("other.bin", "other");
  const auto again = run_tool("nfs-cp", {other, "nfs://127.0.0.1//new.bin" + q});
  EXPECT_EQ(again.status, 10) << again.out << again.err;
  EXPECT_TRUE(store_->at("//g/a/l/new.bin").data == content);
}

TEST_F(NfsService, LibnfsCopyToAReadOnlyTreeIsRefused) {
  if (::access("/usr/bin/nfs-cp", X_OK) != 0) GTEST_SKIP() << "libnfs-utils not installed";
  auto c = config();
  c.root = "//g/a/l";
  start(c);
  testsupport::TempDir dir("vusk-nfs-cp");
  const std::string local = dir.write_file("src.bin", "data");
  const std::string q = "?nfsport=" + port_of(addr_) + "&mountport=" + port_of(addr_) + "&version=3";
  const auto cp = run_tool("nfs-cp", {local, "nfs://127.0.0.1//new.bin" + q});
  EXPECT_EQ(cp.status, 10);
  EXPECT_NE((cp.out + cp.err).find("NFS3ERR_ROFS"), std::string::npos) << cp.out << cp.err;
  EXPECT_EQ(store_->count("//g/a/l/new.bin"), 0u);
}

// run_service runs on the test thread here. Each refusal returns before the service would block.
TEST(NfsServiceStart, TakenPortAndDroppedReceiver) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  ServiceHooks hooks;
  hooks.make_tree = [](const ConnectionConfig& s) -> std::unique_ptr<VuskTree> {
    return std::make_unique<testing::MemoryTree>(s.root, s.rw);
  };
  // The port is held by listening on it, and getsockname learns which port the system gave, so the
  // service's bind must fail.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  InProcessRuntimeConfig c;
  c.bind = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  {
    auto [sender, receiver] = ReadyChannel::make();
    const auto error = run_service(c, stop, false, std::move(sender), hooks);
    EXPECT_EQ(error, "bind " + c.bind + ": Address already in use (os error 98)");
    // A zero wait is enough because run_service has already returned and dropped its sender.
    EXPECT_FALSE(receiver.wait(0ms));  // closed without a message
  }
  ::close(fd);
  c.bind = "127.0.0.1:0";
  auto [sender, receiver] = ReadyChannel::make();
  // The receiver is released before the service starts, so announcing readiness fails and
  // run_service reports it.
  receiver.release();
  EXPECT_EQ(run_service(c, stop, false, std::move(sender), hooks),
            "vusk-nfs readiness receiver dropped");
}

}  // namespace
}  // namespace vusk::nfs
