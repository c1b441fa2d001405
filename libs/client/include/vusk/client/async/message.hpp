#pragma once
// The requests an asynchronous connection sends and the responses it gives
// back. Plain values: texts go on the wire unchanged.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vusk/client/greeting.hpp"
#include "vusk/segment/exchange_request.hpp"

namespace vusk::client::async_io {

struct VuskRequest {
  struct Hello {};
  struct Get { std::string urc; };
  struct Headers { std::string urc; };
  struct List { std::string arg; };
  struct Tips { std::string arg; };
  struct Store { std::string packet; };
  struct Add {
    std::string header_text;  // header lines, without a final LF
    std::optional<std::string> data;
  };
  struct Detach { std::string arg; };
  struct Members { std::string arg; };
  struct Exchange { std::vector<segment::ExchangeItem> items; };
  struct Command {
    std::string word;
    std::string data;
  };

  std::variant<Hello, Get, Headers, List, Tips, Store, Add, Detach, Members, Exchange, Command> value;
};

// The command word and the request data of any request but EXCHANGE (whose
// data build_exchange_args makes): ADD sends its header text, and with
// data two LF bytes and the data.
std::pair<std::string, std::string> request_to_parts(VuskRequest request);
// "🖧WATCH" and a copy of the prefix.
std::pair<std::string, std::string> streaming_cmd_parts(std::string_view prefix);

struct VuskResponse {
  struct Empty {};
  struct Lines { std::string text; };     // the whole reply data, LF bytes included
  struct Packet { std::string bytes; };   // one packet exactly as received (GET)
  struct Exchange { std::vector<std::string> packets; };

  std::variant<Empty, std::shared_ptr<Greeting>, Lines, Packet, Exchange> kind;

  static VuskResponse greeting(Greeting g) {
    return VuskResponse{std::make_shared<Greeting>(std::move(g))};
  }
};

}  // namespace vusk::client::async_io
