// The service with a home: what a client copies in with --rw is committed
// at the home and reads back there byte for byte.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "vusk/client/calls.hpp"
#include "vusk/client/client.hpp"
#include "rpc_bytes.hpp"
#include "service_thread.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/nfs/handle.hpp"
#include "vusk/nfs/nfs.hpp"
#include "vusk/nfs/xdr.hpp"
#include "vusk/nfs/embedded.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/loopback.hpp"
#include "vusk/testsupport/spawn.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::nfs {
namespace {

using namespace std::chrono_literals;

// Signer text given both to the service thread and to client::Signer::parse below, so the service
// and the checking client sign with the same signer.
std::string ring0() { return "ring1:ring0|" + std::string(testsupport::Daemon::kRing0Token); }

// Runs /usr/bin/<name> with stdin closed, stdout captured and a PATH of only /usr/bin and /bin, so
// what the tool finds does not depend on the caller's environment.
testsupport::Ran tool(const std::string& name, std::vector<std::string> args) {
  return testsupport::run({"/usr/bin/" + name, std::move(args), "", testsupport::Stdin::Closed,
                           testsupport::Stdout::Pipe, {"PATH=/usr/bin:/bin"}, ""});
}

TEST(NfsHome, CopyInReachesTheHome) {
  // The copy needs the nfs-cp command-line tool; without it the test is skipped rather than
  // failed.
  if (::access("/usr/bin/nfs-cp", X_OK) != 0) GTEST_SKIP() << "libnfs-utils not installed";
  // Port 0 lets the daemon pick a free TCP port; endpoint("tcp") reports the one it got.
  testsupport::Daemon daemon({VUSKD_BINARY, {"tcp+127.0.0.1:0"}, {}, {}});
  testing::ServiceThread service(daemon.endpoint("tcp"), ring0());
  const auto& ready = service.ready();
  ASSERT_TRUE(ready);
  const std::string q = service.query();
  testsupport::TempDir dir("vusk-nfs-home");
  // 300000 bytes of i*13 cut to a byte: the pattern repeats every 256 bytes and includes zero
  // bytes, so a dropped, shifted or text-mangled block changes the final comparison.
  std::string content(300000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13);
  const auto cp = tool("nfs-cp", {dir.write_file("in.bin", content), "nfs://127.0.0.1//x.bin" + q});
  EXPECT_EQ(cp.status, 0) << cp.out << cp.err;
  // The content is read back below over a separate client connection to the daemon, after the
  // service thread has stopped.
  service.stop();

  auto target = client::parse_via(daemon.endpoint("tcp"));
  ASSERT_TRUE(target);
  auto c = client::connect(*target, client::Signer::parse(ring0()).value());
  ASSERT_TRUE(c) << c.error().to_string();
  // The file copied to //x.bin on the NFS side is expected under //g/a/l in the home.
  auto got = client::get(*c, "//g/a/l/x.bin");
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(std::string(got->data()) == content);
}

// One connection speaking raw RPC: each call waits for its whole reply.
class RpcConnection {
 public:
  explicit RpcConnection(const std::string& addr)
      : fd_(testsupport::connect_loopback(
            SOCK_STREAM, static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))),
            std::chrono::seconds(30))) {
    // A failed connect marks the test failed but still builds the object with a negative fd_, and
    // every call on it then reports ~0u.
    EXPECT_GE(fd_, 0);
  }
  ~RpcConnection() { ::close(fd_); }
  RpcConnection(const RpcConnection&) = delete;
  RpcConnection& operator=(const RpcConnection&) = delete;

  // The NFS status word of the reply to procedure `proc`, and the body.
  std::pair<std::uint32_t, std::string> call(std::uint32_t proc, std::string_view args) {
    // Each call takes the next xid, starting at 1, and goes out as one framed record for program
    // kNfsProgram, version 3.
    const std::string record = testing::framed(testing::call_bytes(++xid_, kNfsProgram, 3, proc, args));
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a short or failed send reports status
    // ~0u with an empty body.
    if (::send(fd_, record.data(), record.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(record.size()))
      return {~0u, ""};
    std::string mark = read_exact(4);
    if (mark.size() < 4) return {~0u, ""};
    const auto* m = reinterpret_cast<const unsigned char*>(mark.data());
    // The record mark's top bit is the last-fragment flag and is masked off to leave the length:
    // bytes 0x80 0x00 0x00 0x40 give 64. Only this one fragment is read.
    const std::uint32_t length = ((std::uint32_t{m[0]} & 0x7f) << 24) | (m[1] << 16) | (m[2] << 8) | m[3];
    std::string body = read_exact(length);
    // The first 24 bytes are the accepted-reply header, the length build_accepted_reply produces
    // in the mount tests, and the NFS status word follows; a reply too short for it returns ~0u
    // with whatever arrived.
    if (body.size() < 28) return {~0u, body};
    XdrReader r(std::string_view(body).substr(24));
    std::uint32_t status = ~0u;
    r.get_u32(status);
    // The body handed back starts just after the status word, at the procedure's own results.
    return {status, body.substr(28)};
  }

 private:
  // Loops because one recv may return only part of the data; it stops early on end of stream or
  // error, so the result can be shorter than n and callers check its size.
  std::string read_exact(std::size_t n) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  int fd_ = -1;
  std::uint32_t xid_ = 0;
};

// An NFS client that sets an older modification time before COMMIT (as a
// copy keeping times does) still makes the home's tip the new content.
TEST(NfsHome, CommitWithAnOlderTimeReplacesTheTip) {
  testsupport::Daemon daemon({VUSKD_BINARY, {"tcp+127.0.0.1:0"}, {}, {}});
  auto target = client::parse_via(daemon.endpoint("tcp"));
  ASSERT_TRUE(target);
  // home both stores the old content and, after the service stops, reads the result.
  auto home = client::connect(*target, client::Signer::parse(ring0()).value());
  ASSERT_TRUE(home) << home.error().to_string();

  testing::ServiceThread service(daemon.endpoint("tcp"), ring0());
  const auto& ready = service.ready();
  ASSERT_TRUE(ready);
  // Stored after the start, so that the sync task brings it.
  ASSERT_TRUE(client::store(
      *home, packet::create_plex("g", "a", "l/f.txt", packet::Tai::now().text(), {}, "the old content")
                 .value()));
  {
    // ready->addr is the service's own listening address; RpcConnection takes only its port.
    RpcConnection nfs(ready->addr);
    // The stored file comes to the connection by the sync task.
    XdrWriter lookup;
    // LOOKUP arguments are the directory handle, then the name. With root and path both //g/a/l,
    // make_handle gives the export's root handle, so no earlier LOOKUP is needed to obtain it.
    lookup.put_opaque(handle_bytes(make_handle("//g/a/l", "//g/a/l", true)));
    lookup.put_string("f.txt");
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Procedure 3 is LOOKUP in the dispatch tests' Proc numbering. It is retried every 100 ms for
    // up to 30 s, because f.txt reaches this connection only once the sync task delivers it.
    auto found = nfs.call(3, lookup.bytes());
    while (found.first != kNfs3Ok && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
      found = nfs.call(3, lookup.bytes());
    }
    ASSERT_EQ(found.first, kNfs3Ok);
    // A successful LOOKUP's results begin with the file's handle as an opaque.
    XdrReader reply(found.second);
    std::string_view handle;
    ASSERT_TRUE(reply.get_opaque(handle));
    const std::string fh(handle);
    // WRITE: handle, offset 0, count 7, stability 0, then the data. Over "the old content" this
    // replaces the first seven bytes and nothing shrinks the file, giving "NEWDATA content".
    XdrWriter write;
    write.put_opaque(fh);
    write.put_u64(0);
    write.put_u32(7);
    write.put_u32(0);
    write.put_opaque("NEWDATA");
    EXPECT_EQ(nfs.call(7, write.bytes()).first, kNfs3Ok);
    // SETATTR, procedure 2, setting only mtime, to a time earlier than the Tai::now() time the old
    // content was stored with.
    XdrWriter setattr;
    setattr.put_opaque(fh);
    for (std::uint32_t word : {0u, 0u, 0u, 0u, 0u}) setattr.put_u32(word);  // mode..size, atime
    setattr.put_u32(2);                                                 // mtime: client time
    setattr.put_u32(1577880000);                                        // 2020-01-01
    setattr.put_u32(0);
    setattr.put_u32(0);  // no guard
    EXPECT_EQ(nfs.call(2, setattr.bytes()).first, kNfs3Ok);
    // COMMIT, procedure 21, over offset 0 and count 0; the home's copy is checked only after this
    // reply.
    XdrWriter commit;
    commit.put_opaque(fh);
    commit.put_u64(0);
    commit.put_u32(0);
    EXPECT_EQ(nfs.call(21, commit.bytes()).first, kNfs3Ok);
  }
  service.stop();
  auto got = client::get(*home, "//g/a/l/f.txt");
  ASSERT_TRUE(got) << got.error().to_string();
  // The tip is the committed content even though its modification time is older than the version
  // it replaces.
  EXPECT_EQ(std::string(got->data()), "NEWDATA content");
}

}  // namespace
}  // namespace vusk::nfs
