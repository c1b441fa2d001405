#pragma once
// A HELLO through the client library over one of a daemon's endpoints:
// what shows the probed daemon still serves other clients.

#include <gtest/gtest.h>

#include <string_view>

#include "vusk/client/client.hpp"
#include "vusk/client/target_spec.hpp"
#include "vusk/testsupport/daemon.hpp"

namespace vusk::hostile {

inline testing::AssertionResult hello_over(const testsupport::Daemon& daemon, std::string_view scheme) {
  auto via = client::parse_via(daemon.endpoint(scheme));
  if (!via) return testing::AssertionFailure() << "bad endpoint " << daemon.endpoint(scheme);
  auto conn = client::connect(*via, client::Signer::anyone());
  if (!conn) return testing::AssertionFailure() << scheme << " connect: " << conn.error().message();
  auto greeting = conn->hello();
  if (!greeting) return testing::AssertionFailure() << scheme << " hello: " << greeting.error().message();
  return testing::AssertionSuccess();
}

}  // namespace vusk::hostile
