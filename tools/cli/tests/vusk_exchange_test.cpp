// `vusk exchange` between two running daemons over TCP, and against a
// scripted remote that answers what was never asked.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vusk/cli/exchange_check.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/keys.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/packet/thin.hpp"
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


// Each daemon gets only a loopback TCP listener on port 0, since exchange requires TCP.
testsupport::DaemonOptions daemon_options() {
  testsupport::DaemonOptions o;
  o.program = VUSKD_BINARY;
  o.binds = {"tcp+127.0.0.1:0"};
  return o;
}

// dir_ is declared before home_, so the directory that holds the settings and item files exists
// before the home daemon starts and outlives it.
class VuskExchange : public ::testing::Test {
 protected:
  // vusk with the home at `home` (default: the home daemon).
  Ran vusk(std::vector<std::string> args, std::string input = "", std::string home = "") {
    // The route root is the home daemon with a freshly generated key nobody holds. `home` replaces
    // VUSK_HOME so the same helper can talk to the remote daemon.
    return run_vusk({dir_.path(), home.empty() ? home_.endpoint("tcp") : home,
                     home_.endpoint("tcp"),
                     packet::generate_signing_verifying_pair().verification_key},
                    std::move(args), {}, std::move(input));
  }
  // Adds at a daemon; the versioned coordinate of what was stored.
  std::string add(Daemon& at, const std::string& target, const std::string& data) {
    // The add goes to `at`, and the coordinate is then read back from that same daemon.
    const Ran added = vusk({"add", target}, data, at.endpoint("tcp"));
    EXPECT_EQ(added.status, 0) << added.err;
    return versioned(at, target);
  }
  // The coordinate is "//" + the full index path of the stored packet. When the get fails, the
  // result is a "(none: ...)" text, which tests match with HasSubstr("none").
  std::string versioned(Daemon& at, const std::string& target) {
    const Ran got = vusk({"get", target}, "", at.endpoint("tcp"));
    auto packet = packet::read_packet(std::string(got.out));
    if (!packet) return "(none: " + got.err + ")";
    return "//" + packet::fs_full_index_path(*packet).value_or("");
  }
  std::string file(const std::string& name, const std::string& text) {
    const std::string path = dir_.path() + "/" + name;
    // The temporary ofstream is closed at the end of this statement, so the file is complete
    // before the path is returned.
    std::ofstream(path) << text;
    return path;
  }

  TempDir dir_{"vusk-exchange"};
  Daemon home_{daemon_options()};
};

TEST_F(VuskExchange, BothWaysBetweenTwoDaemons) {
  Daemon remote{daemon_options()};
  const std::string offered = add(home_, "//u/x/offered", "from home");
  const std::string wanted = add(remote, "//u/x/wanted", "from remote");
  // The NEED file uses a "NEED " prefix, CRLF and a blank line, while the HAVE file has leading
  // spaces. Both must still yield exactly one item.
  const std::string need = file("need", "NEED " + wanted + "\r\n\n");
  const std::string have = file("have", "  " + offered + "\n");
  // Negotiation only, and the request only: nothing moves.
  const Ran dry = vusk({"exchange", "--dry-run", "-H", have, remote.endpoint("tcp")});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out, "Negotiation:\n  RECV " + offered +
                         "\nTransfer: 1 to send, 0 to receive\nDry run complete.\n");
  // -n prints the sealed EXCHANGE request instead of sending it; its data lists the HAVE item, and
  // the remote still lacks it afterwards.
  const Ran request = vusk({"-n", "exchange", "-H", have, remote.endpoint("tcp")});
  EXPECT_EQ(request.status, 0) << request.err;
  auto sealed = packet::read_packet(std::string(request.out));
  ASSERT_TRUE(sealed) << request.out;
  EXPECT_EQ(sealed->data(), "HAVE " + offered);
  EXPECT_THAT(versioned(remote, "//u/x/offered"), HasSubstr("none"));

  const Ran ran = vusk({"exchange", "-N", need, "-H", have, remote.endpoint("tcp")});
  EXPECT_EQ(ran.status, 0) << ran.err;
  // SEND means the remote sends `wanted` and RECV means it receives `offered`; one packet moves
  // each way.
  EXPECT_EQ(ran.out, "Negotiation:\n  SEND " + wanted + "\n  RECV " + offered +
                         "\nTransfer: 1 to send, 1 to receive\nComplete: sent 1, received 1\n");
  EXPECT_EQ(ran.err, "warning: stripping 'NEED' prefix from line (file expects bare coordinates)\n");
  EXPECT_EQ(versioned(remote, "//u/x/offered"), offered);
  EXPECT_EQ(versioned(home_, "//u/x/wanted"), wanted);

  // Both held on both sides now: nothing moves; a missing item is denied.
  const std::string missing = "//u/x/none/|/plex/" + std::string(packet::Tai::now().text()) + "/" +
                              wanted.substr(wanted.rfind('/') + 1);
  const std::string need_missing = file("need2", missing + "\n");
  const Ran fin = vusk({"exchange", "-N", need_missing, remote.endpoint("tcp")});
  EXPECT_EQ(fin.status, 0) << fin.err;
  EXPECT_EQ(fin.out, "Negotiation:\n  DENY " + missing + "\nNothing to transfer.\n");
  EXPECT_EQ(fin.err, "  (1 denied -- check permissions or packet existence)\n");
}

TEST_F(VuskExchange, RefusalsBeforeAnyConnection) {
  const std::string empty = file("empty", "\n  \n");
  const std::string one = file("one", "//u/x/a\n");
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Each case fails, or finishes with nothing to do, before connecting; "no items" exits with 0,
  // and an unreadable file gives status 2 with the OS error text.
  const std::vector<Case> cases = {
      {"no items", {"exchange", "-N", empty, "tcp+127.0.0.1:1"}, 0,
       "No NEED or HAVE items specified\n", ""},
      {"quib", {"exchange", "-N", one, "quib+h:1"}, 1, "", "vusk: exchange requires TCP (got quib+h:1)\n"},
      {"unix", {"exchange", "-N", one, "unix+/tmp/x.sock"}, 1, "",
       "vusk: exchange requires a network address (got unix+/tmp/x.sock)\n"},
      {"no remote", {"exchange", "-N", one}, 1, "", "vusk: missing remote address argument\n"},
      {"missing file", {"exchange", "-N", dir_.path() + "/nope", "h:1"}, 2, "",
       "vusk: failed to open NEED file: " + dir_.path() + "/nope: No such file or directory (os error 2)\n"},
  };
  for (const Case& c : cases) {
    const Ran ran = vusk(c.args);
    EXPECT_EQ(ran.status, c.status) << c.label << ": " << ran.err;
    EXPECT_EQ(ran.out, c.out) << c.label;
    EXPECT_EQ(ran.err, c.err) << c.label;
  }
}

TEST(ExchangeFileItems, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> items;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"HAVE //g/a/l\n", {"//g/a/l"}, {"HAVE"}},
      {"NEED  x\n", {" x"}, {"NEED"}},
      {"NEED\n", {"NEED"}, {}},
      {" a \r\n\r\n\tb", {"a", "b"}, {}},
      {"need x", {"need x"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> warnings;
    const auto items = exchange_file_items(c.text, segment::ExchangeItem::Verb::Need,
                                           [&](std::string w) { warnings.push_back(w.substr(20, 4)); });
    std::vector<std::string> texts;
    for (const auto& item : items) {
      EXPECT_EQ(item.verb, segment::ExchangeItem::Verb::Need);
      texts.push_back(item.text);
    }
    EXPECT_EQ(texts, c.items) << c.text;
    EXPECT_EQ(warnings, c.warnings) << c.text;
  }
}

// A remote that greets, answers the EXCHANGE with `phase1` and then
// `after`, and records every byte the tool writes after its request.
class ScriptedRemote {
 public:
  // Listens on a loopback port chosen by the kernel and reads the port back with getsockname; a
  // single async task serves one connection.
  ScriptedRemote(std::string phase1, std::string after) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    rest_ = std::async(std::launch::async, [this, phase1, after] {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return std::string("(no connection)");
      std::string buffer;
      // `buffer` carries bytes past each packet forward, so after the EXCHANGE is taken it holds
      // whatever the tool wrote next, and the read loop appends the rest until EOF.
      take_packet(fd, buffer);  // HELLO
      write_all(fd, packet::create_null_with_headers(
                        {{"Repo-Name", "scripted"}, {"Seal-By", "0"}, {"Session-ID", "S1"}}, "")
                        .value());
      take_packet(fd, buffer);  // EXCHANGE
      // The phase-1 answer and `after` go out in one write, so the tool receives any phase-2
      // packets with no pause after the answer.
      write_all(fd, packet::create_null_with_headers({}, phase1).value() + after);
      char block[4096];
      for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;) buffer.append(block, n);
      ::close(fd);
      return buffer;
    });
  }
  // Shuts down and closes the listener so an accept still waiting can return, before the
  // std::async future, destroyed after this body, waits for the task to end.
  ~ScriptedRemote() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
  }
  std::string target() const { return "tcp+127.0.0.1:" + std::to_string(port_); }
  // Everything written after the request, once the tool has gone.
  std::string rest() { return rest_.get(); }

 private:
  // Reads until one whole packet can be taken from `buffer` and keeps the leftover bytes. On EOF
  // or a read error it returns without a packet.
  static void take_packet(int fd, std::string& buffer) {
    char block[4096];
    for (;;) {
      if (auto taken = packet::take_packet_from_stream(buffer)) {
        buffer = std::string(taken->rest);
        return;
      }
      const ssize_t n = ::read(fd, block, sizeof block);
      if (n <= 0) return;
      buffer.append(block, n);
    }
  }
  static void write_all(int fd, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in the test process; writing simply
      // stops at the first failed send.
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::future<std::string> rest_;
};

TEST_F(VuskExchange, ScriptedRemoteGetsNothingUnaskedAndStoresNothingUnrequested) {
  const std::string held = add(home_, "//u/x/held", "home only");
  const std::string need = file("need", held + "\n");
  const std::string tai(packet::Tai::now().text());
  const std::string foreign = packet::create_plex("u", "x", "foreign", tai, {}, "unasked").value();
  const std::string foreign_at = "//" + packet::fs_full_index_path(packet::read_packet(std::string(foreign)).value()).value();
  {
    // An item that was never in the request: refused before phase 2.
    ScriptedRemote remote("PENDING\nRECV " + foreign_at, "");
    const Ran ran = vusk({"exchange", "-N", need, remote.target()});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "vusk: remote answered an item not requested: " + foreign_at + "\n");
    EXPECT_EQ(remote.rest(), "");
  }
  {
    // RECV for an item only asked for (never offered), and a packet other
    // than the one announced: nothing sent, nothing stored.
    ScriptedRemote remote("PENDING\nRECV " + held + "\nSEND " + held,
                          foreign + packet::create_null_with_headers({}, "FIN").value());
    const Ran ran = vusk({"exchange", "-N", need, remote.target()});
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_EQ(ran.out, "Negotiation:\n  RECV " + held + "\n  SEND " + held +
                           "\nTransfer: 0 to send, 1 to receive\nComplete: sent 0, received 0\n");
    EXPECT_EQ(ran.err, "Receive error: COORDINATE_MISMATCH: expected " + held + ", got " + foreign_at +
                           "\nvusk: EXCHANGE completed with errors\n");
    EXPECT_EQ(remote.rest(), "");
  }
  // Neither case stored the unrequested packet at home.
  EXPECT_EQ(vusk({"get", "//u/x/foreign"}).status, 4);
}

}  // namespace
}  // namespace vusk::cli
