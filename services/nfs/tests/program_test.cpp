// The built program's command line: usage, errors and exit statuses.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "vusk/nfs/embedded.hpp"
#include "vusk/testsupport/spawn.hpp"

namespace vusk::nfs {
namespace {

// Builds the path of the program under test: the VUSK_TEST_BINARY_DIR directory when that variable
// is set, else ".", so without it the tests must run from the build root.
std::string program() {
  const char* dir = std::getenv("VUSK_TEST_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/services/nfs/vusk_nfs";
}

// Spawns the program with stdin closed and stdout piped. `env` is taken by value and a fixed PATH
// is appended, so the spawn is given the case's own variables plus PATH. For example,
// {"VUSK_HOME="} becomes {"VUSK_HOME=", "PATH=/usr/bin:/bin"}.
testsupport::Ran run(std::vector<std::string> args, std::vector<std::string> env = {}) {
  env.push_back("PATH=/usr/bin:/bin");
  return testsupport::run({program(), std::move(args), "", testsupport::Stdin::Closed,
                           testsupport::Stdout::Pipe, std::move(env), ""});
}

// Every case must leave stdout empty. Help prints the bare usage text to stderr with status 0. An
// error prints "error: ...", a blank line and the usage text, with status 1.
TEST(NfsProgram, CommandLineErrorsAndHelp) {
  const std::string usage(usage_text());
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string err;
  };
  // The cases fix the parser's rules. An empty VUSK_HOME counts as unset. -h after --home still
  // gives help. --help wins even after the unknown "-x". A valued option at the end is an error.
  // "--home=x" is not split at '=' but rejected whole.
  const std::vector<Case> cases = {
      {"no arguments", {}, {}, 1, "error: --home required (or set VUSK_HOME)\n\n" + usage},
      {"empty VUSK_HOME", {}, {"VUSK_HOME="}, 1,
       "error: --home required (or set VUSK_HOME)\n\n" + usage},
      {"help after --home", {"--home", "-h"}, {}, 0, usage},
      {"--help anywhere", {"-x", "--help"}, {}, 0, usage},
      {"signer last", {"--home", "h", "--signer"}, {}, 1,
       "error: --signer requires a value\n\n" + usage},
      {"seal-with last", {"--seal-with"}, {}, 1, "error: --seal-with requires a value\n\n" + usage},
      {"bare word", {"word"}, {}, 1, "error: unknown option: word\n\n" + usage},
      {"equals form", {"--home=x"}, {}, 1, "error: unknown option: --home=x\n\n" + usage},
  };
  for (const auto& c : cases) {
    const auto ran = run(c.args, c.env);
    // Each expectation streams c.name, so a failure names its case.
    EXPECT_EQ(ran.status, c.status) << c.name;
    EXPECT_EQ(ran.err, c.err) << c.name;
    EXPECT_EQ(ran.out, "") << c.name;
  }
}

// Holds a listening socket on a loopback port, then runs the program on that port. The bind error
// must come alone as one exact line, with no usage text, and status 1.
TEST(NfsProgram, TakenPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  // The zeroed sockaddr has port 0, so the kernel picks a free port; getsockname reads the chosen
  // port back into `sa`.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const std::string port = std::to_string(ntohs(sa.sin_port));
  // The home and bind values are valid, so the only failure left to report is the bind.
  const auto ran = run({"--home", "tcp+127.0.0.1:1", "--bind", port});
  EXPECT_EQ(ran.status, 1);
  // The listener is closed only after run returns, so the port stays taken for the child's whole
  // life.
  EXPECT_EQ(ran.err, "error: bind 127.0.0.1:" + port + ": Address already in use (os error 98)\n");
  ::close(fd);
}

// A home that refuses connections: the start fails in signer resolution,
// after the port was bound, and the port is free again afterwards.
TEST(NfsProgram, RefusingHomeReleasesThePort) {
  // Binds to port 0 to learn a port the kernel calls free, then closes the socket. Nothing holds
  // the port after the lambda returns.
  auto free_port = [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(fd);
    return std::to_string(ntohs(sa.sin_port));
  };
  // Nothing listens on home_port after free_port closes it. `port` is the one the program binds
  // before it contacts the home.
  const std::string home_port = free_port();
  const std::string port = free_port();
  const auto ran = run({"--home", "tcp+127.0.0.1:" + home_port, "--bind", port});
  EXPECT_EQ(ran.status, 1);
  // Only the fixed prefix is checked; the text after "connection error: " is not pinned.
  EXPECT_TRUE(ran.err.find("error: failed to connect for signer resolution: connection error: ") !=
              std::string::npos)
      << ran.err;
  EXPECT_EQ(ran.out, "");
  // Binding the same port from the test succeeds only if the child released it on its failing
  // path; a port still held makes bind return -1.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Converts the decimal text from free_port back to a number, in network byte order.
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(fd);
}

// Signer texts are checked before the home text is looked at, and no
// connection is made for them.
TEST(NfsProgram, SignerErrorsComeFirst) {
  // The home "not a target" is invalid too, yet the reported error is the signer's. "--bind 0" is
  // never reached as a bind.
  const auto bad = run({"--home", "not a target", "--signer", "bogus", "--bind", "0"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.find("error: invalid signer: ") != std::string::npos) << bad.err;
  // This home would refuse or hang on connect, so getting this message shows the signer rule is
  // checked without a connection. Only stderr is checked here, not the status.
  const auto rootless = run({"--home", "tcp+127.0.0.1:1", "--signer", "ring2:/u|p", "--bind", "0"});
  EXPECT_TRUE(rootless.err.find("error: ring2:/<user>|<pass> requires a root URC with a group\n") !=
              std::string::npos)
      << rootless.err;
  // With no signer, the malformed home "tcp+" yields its own address error; the detail after ": "
  // is left open.
  const auto bad_home = run({"--home", "tcp+", "--bind", "0"});
  EXPECT_TRUE(bad_home.err.find("error: invalid repo address tcp+: ") != std::string::npos)
      << bad_home.err;
}

// Calls parse_command_line in-process, with an environment lookup passed in place of the real one.
TEST(NfsCommandLine, Values) {
  // Turns a map into the lookup the parser takes: a listed name yields its value, any other yields
  // nullopt. The map is captured by copy, so the returned lambda owns it.
  auto env_of = [](std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  // --home is given twice and the last value "b" wins; the option also beats VUSK_HOME.
  // VUSK_SIGNER supplies the signer, and --no-nested-chunk-manifests clears allow_nested.
  auto parsed = parse_command_line({"--home", "a", "--home", "b", "--bind", "3049", "--rw",
                                    "--no-nested-chunk-manifests", "--seal-with", "&.k"},
                                   env_of({{"VUSK_HOME", "envhome"}, {"VUSK_SIGNER", "s"}}));
  ASSERT_EQ(parsed.outcome, CommandLine::Outcome::Run);
  EXPECT_EQ(parsed.config.home, "b");
  EXPECT_EQ(parsed.config.signer, "s");
  EXPECT_EQ(parsed.config.bind, "127.0.0.1:3049");
  EXPECT_TRUE(parsed.config.rw);
  EXPECT_FALSE(parsed.config.allow_nested);
  EXPECT_EQ(parsed.config.seal_with, "&.k");
  // With no arguments, VUSK_HOME alone supplies home.
  EXPECT_EQ(parse_command_line({}, env_of({{"VUSK_HOME", "envhome"}})).config.home, "envhome");
  for (const char* bind : {"0.0.0.0:2049", "[::1]:2049"})
    EXPECT_EQ(parse_command_line({"--home", "h", "--bind", bind}, env_of({})).config.bind, bind);
  // An option's value is taken whatever it looks like.
  const auto rw_as_home = parse_command_line({"--home", "--rw"}, env_of({}));
  EXPECT_EQ(rw_as_home.config.home, "--rw");
  // "--rw" was consumed as the home value, so it did not set rw.
  EXPECT_FALSE(rw_as_home.config.rw);
  // These are the defaults of a default-constructed config, independent of parsing.
  const InProcessRuntimeConfig d;
  EXPECT_EQ(d.signer, "anyone");
  EXPECT_EQ(d.root, "//");
  EXPECT_EQ(d.bind, "127.0.0.1:2049");
  EXPECT_TRUE(d.allow_nested);
}

// The hint keeps the host as given, brackets included, and puts the port after the last colon into
// both port= and mountport=. A value with no colon gives an empty hint.
TEST(NfsCommandLine, MountHint) {
  EXPECT_EQ(mount_hint("127.0.0.1:2049"),
            "mount: mount -t nfs -o port=2049,mountport=2049,nfsvers=3,tcp,nolock 127.0.0.1:/ /mnt/vusk");
  EXPECT_EQ(mount_hint("[::1]:2049"),
            "mount: mount -t nfs -o port=2049,mountport=2049,nfsvers=3,tcp,nolock [::1]:/ /mnt/vusk");
  EXPECT_EQ(mount_hint("nocolon"), "");
}

}  // namespace
}  // namespace vusk::nfs
