#pragma once
// The proxy's daemon connection for one request: connects by TCP as anyone
// and says HELLO on first use. The connect (all resolved addresses
// together) and each socket read and write are bounded by
// kDaemonWaitSeconds; a wait that runs out is the Connection error
// "timed out".

#include <optional>
#include <string>

#include "vusk/client/client.hpp"
#include "vusk/common/result.hpp"

namespace vusk::untolvd {

inline constexpr int kDaemonWaitSeconds = 10;

class VuskPool {
 public:
  explicit VuskPool(std::string address) : address_(std::move(address)) {}

  // The cached client, or a new one. Errors: "connect {address}: {why}",
  // "hello: {display text}".
  Result<client::Client*> get_client();
  // Closes the daemon connection.
  void drop_client() { client_.reset(); }

 private:
  std::optional<client::Client> client_;
  std::string address_;
};

// A Connection error from a socket wait that ran out reads "timed out".
client::VuskError name_timeout(client::VuskError error);

}  // namespace vusk::untolvd
