#pragma once
// Request packets for the session tests, built by the packet-building
// module as a client would, and the pieces of a reply the tests look at.

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "test_keys.hpp"
#include "vusk/cli/pktmake.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/packet/headers.hpp"
#include "vusk/packet/tai.hpp"

namespace vusk::vuskd::testing {

inline const std::string kMark = "\xF0\x9F\x96\xA7";
inline std::string word(std::string_view command) { return kMark + std::string(command); }

inline std::string null_request(std::string_view app) {
  const std::string app_value = word(app);
  return packet::create_null_with_headers({{"App", app_value}}, "").value();
}
inline std::string hello_request() { return null_request("HELLO"); }

// The TAI `offset` seconds from `base` (now when absent).
inline std::string tai_at(long offset, std::optional<packet::Tai> base = std::nullopt) {
  const packet::Tai now = base ? *base : packet::Tai::now();
  const long seconds = std::stol(std::string(now.text().substr(0, 10))) + offset;
  return fmt::format("{:010}:{}", seconds, now.text().substr(11));
}

struct SealRequest {
  SealRequest(std::string app, std::string data, std::string location,
              std::string group = "repo", std::optional<std::string> tai = std::nullopt,
              TestSigner key = signer(7))
      : app(std::move(app)),
        data(std::move(data)),
        location(std::move(location)),
        group(std::move(group)),
        tai(std::move(tai)),
        key(std::move(key)) {}

  std::string app;                 // without the mark
  std::string data;
  std::string location;            // e.g. "localhost/anyone/stateless"
  std::string group;
  std::optional<std::string> tai;  // now when absent
  TestSigner key;
};

inline std::string seal_request(const SealRequest& r) {
  cli::pktmake::PktmakeOptions options;
  options.mode = cli::pktmake::Mode::Seal;
  options.group = r.group;
  options.app = word(r.app);
  options.location = r.location;
  options.tai = r.tai;
  options.key = r.key.signing_key;
  auto packet = cli::pktmake::create_packet(options, r.data);
  if (!packet) {
    ADD_FAILURE() << "request not built: " << packet.error().full();
    return "";
  }
  return std::move(*packet);
}

// A request signed as anyone within session `sid` ("stateless" outside any).
inline std::string anyone_request(std::string_view app, std::string_view data,
                                  std::string_view sid = "stateless") {
  return seal_request({std::string(app), std::string(data),
                       fmt::format("localhost/anyone/{}", sid)});
}

// Everything after the first blank line: the data of a reply.
inline std::string reply_data(const std::string& reply) {
  const auto split = packet::try_headers_data(reply);
  return split ? std::string(split->data) : std::string();
}

// The value of the first header `name` of a reply, through nested layers.
inline std::string reply_header(const std::string& reply, std::string_view name) {
  packet::Headers headers(reply);
  while (auto h = headers.next()) {
    if (h->name == name) return std::string(h->value);
  }
  return "";
}

}  // namespace vusk::vuskd::testing
