// The listener manager against real sockets on 127.0.0.1: a listener whose
// accept task dies of an exception leaves the advertised set.

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "session_fake_repository.hpp"
#include "session_requests.hpp"
#include "vusk/common/unique_fd.hpp"
#include "vusk/packet/tai.hpp"
#include "socket/bound_listener.hpp"
#include "socket/listener_manager.hpp"

namespace vusk::vuskd::socket {
namespace {

// A backend that throws where it should have answered.
class ThrowingRepository : public testing::SessionFakeRepository {
 public:
  // Every GET reaches here and throws instead of returning a Result, so the request's task ends
  // with an exception.
  Result<std::string> get(const packet::URC&, const acl::Identity&) override {
    throw std::runtime_error("backend exploded");
  }
};

// Waits, within a bound, until the advertised transports are `expected`.
bool advertised_becomes(const TransportList& list, const std::vector<std::string>& expected) {
  // Polls every 5 ms for up to 10 seconds, because the manager updates the list from its own
  // thread.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (list.snapshot() == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void send_datagram(unsigned port, const std::string& bytes) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(fd);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A short send fails the test; nothing is read back, since the listener never answers.
  ASSERT_EQ(::sendto(fd.get(), bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to),
            static_cast<ssize_t>(bytes.size()));
}

TEST(ListenerManager, ALoopEndedByAnExceptionIsNoLongerAdvertised) {
  auto repo = std::make_shared<ThrowingRepository>();
  auto config = std::make_shared<ListenerConfig>(packet::Tai::now());
  // Port 0 lets the system choose free ports. The reads below assume the results keep the order
  // given, UDP first and TCP second.
  auto bound = bind_listeners({"udp+127.0.0.1:0", "tcp+127.0.0.1:0"}, "/tmp");
  ASSERT_TRUE(bound) << bound.error().message();
  const unsigned udp_port = (*bound)[0].local.port;
  const std::string tcp_entry = fmt::format("tcp:{}", (*bound)[1].local.port);
  const std::string udp_entry = fmt::format("udp:{}", udp_port);

  asio::io_context io;
  asio::thread_pool blocking(1);
  ServeContext context{repo, config, io.get_executor(), blocking.get_executor(), &io};
  auto inbox = std::make_shared<ManagerInbox>(io.get_executor());
  auto manager = std::make_shared<RepoSocket>(config, context);
  std::promise<bool> finished;
  // The handler records success only when `run_listeners` ended without an exception and returned
  // a value.
  asio::co_spawn(io, manager->run_listeners(std::move(*bound), inbox),
                 [&](std::exception_ptr fault, Result<void> result) {
                   finished.set_value(!fault && result.has_value());
                 });
  std::thread runner([&io] { io.run(); });

  std::vector<std::string> both{tcp_entry, udp_entry};
  // Sorted because the snapshot is compared against it in sorted order.
  std::sort(both.begin(), both.end());
  EXPECT_TRUE(advertised_becomes(*config->transports, both));
  // A GET the backend throws on kills the UDP loop.
  send_datagram(udp_port, testing::anyone_request("GET", "//g/a/l"));
  // The TCP listener must stay advertised: only the loop that died is dropped.
  EXPECT_TRUE(advertised_becomes(*config->transports, {tcp_entry}))
      << "still advertised: " << fmt::format("{}", fmt::join(config->transports->snapshot(), " "));

  // Shutting the inbox down is what lets `run_listeners` return. The io thread and the blocking
  // pool are then joined before they are destroyed.
  inbox->shutdown();
  EXPECT_TRUE(finished.get_future().get());
  runner.join();
  blocking.join();
}

}  // namespace
}  // namespace vusk::vuskd::socket
