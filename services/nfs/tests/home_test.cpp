// The service with a home: what a client copies in with --rw is committed
// at the home and reads back there byte for byte.

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "vusk/client/calls.hpp"
#include "vusk/client/client.hpp"
#include "vusk/nfs/embedded.hpp"
#include "vusk/nfs/fsmodel_tree.hpp"
#include "vusk/testsupport/daemon.hpp"
#include "vusk/testsupport/spawn.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::nfs {
namespace {

using namespace std::chrono_literals;

std::string ring0() { return "ring1:ring0|" + std::string(testsupport::Daemon::kRing0Token); }

testsupport::Ran tool(const std::string& name, std::vector<std::string> args) {
  return testsupport::run({"/usr/bin/" + name, std::move(args), "", testsupport::Stdin::Closed,
                           testsupport::Stdout::Pipe, {"PATH=/usr/bin:/bin"}, ""});
}

TEST(NfsHome, CopyInReachesTheHome) {
  if (::access("/usr/bin/nfs-cp", X_OK) != 0) GTEST_SKIP() << "libnfs-utils not installed";
  testsupport::Daemon daemon({VUSKD_BINARY, {"tcp+127.0.0.1:0"}, {}, {}});
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto [sender, receiver] = ReadyChannel::make();
  InProcessRuntimeConfig config;
  config.bind = "127.0.0.1:0";
  config.root = "//g/a/l";
  config.rw = true;
  config.signer = ring0();
  config.home = daemon.endpoint("tcp");
  ServiceHooks hooks;
  hooks.make_tree = [](const ConnectionConfig& c) { return make_fsmodel_tree(c); };
  std::thread service([&, s = std::move(sender)]() mutable {
    EXPECT_FALSE(run_service(config, stop, false, std::move(s), hooks));
  });
  const auto ready = receiver.wait(60s);
  ASSERT_TRUE(ready);
  const std::string port = ready->addr.substr(ready->addr.rfind(':') + 1);
  const std::string q = "?nfsport=" + port + "&mountport=" + port + "&version=3";
  testsupport::TempDir dir("vusk-nfs-home");
  std::string content(300000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13);
  const auto cp = tool("nfs-cp", {dir.write_file("in.bin", content), "nfs://127.0.0.1//x.bin" + q});
  EXPECT_EQ(cp.status, 0) << cp.out << cp.err;
  stop->store(true);
  service.join();

  auto target = client::parse_via(daemon.endpoint("tcp"));
  ASSERT_TRUE(target);
  auto c = client::connect(*target, client::Signer::parse(ring0()).value());
  ASSERT_TRUE(c) << c.error().to_string();
  auto got = client::get(*c, "//g/a/l/x.bin");
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(std::string(got->data()) == content);
}

}  // namespace
}  // namespace vusk::nfs
