// Fuzzes the QUIB hellos as they come off the network: the first byte
// picks the reader (server reading a client hello, client reading a server
// hello, the client's test for a whole server hello, the Retry token
// check); the rest is the message. Failures must carry the hello codes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_check.hpp"
#include "vusk/quib/hello_framing.hpp"
#include "vusk/quib/retry_token.hpp"
#include "vusk/quib/session.hpp"

namespace {

using namespace vusk::quib;

void check_error(const TransportError& error) {
  FUZZ_CHECK(error.code == kProtocolViolation || error.code == kTransportParameterError);
  FUZZ_CHECK(!error.reason.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const vusk::ByteSpan input(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      static const auto config = *VuskServerConfig::create("Repo-Name: fuzz\n");
      auto server = VuskServerConfig::start_session(config, 1, {});
      auto read = server->read_handshake(input);
      if (!read) {
        check_error(read.error());
      } else {
        FUZZ_CHECK(*read && server->handshake_data()->size() == 33);
        std::string out;
        FUZZ_CHECK(server->write_handshake(out).has_value() && out.size() >= 35 + 16);
      }
      break;
    }
    case 1: {
      auto client = VuskClientConfig::start_session(nullptr, 1, "vusk", {});
      std::string hello;
      (void)client->write_handshake(hello);
      auto read = client->read_handshake(input);
      if (!read) check_error(read.error());
      break;
    }
    case 2:
      (void)server_hello_ready(input);
      break;
    case 3: {
      static const VuskHandshakeTokenKey key(vusk::Bytes32{});
      auto odcid = check_retry_token(key, input, {}, 1'000'000, 10'000'000'000);
      FUZZ_CHECK(!odcid || odcid->size() <= 20);
      break;
    }
  }
  return 0;
}
