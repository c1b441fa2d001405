/*
 * Turns each VuskRequest alternative into a pair of command word and argument text, with
 * std::visit choosing the branch by the alternative's type. Every command word but one is the
 * packet mark followed by the command name. The Command alternative passes its own word through
 * unchanged.
 */
#include "vusk/client/async/message.hpp"
#include "vusk/packet/marks.hpp"

namespace vusk::client::async_io {
namespace {

using packet::kMark;

// e.g. "GET" becomes kMark followed by "GET", with nothing in between.
std::string word(std::string_view command) { return std::string(kMark) + std::string(command); }

}  // namespace

std::pair<std::string, std::string> request_to_parts(VuskRequest request) {
  return std::visit(
      [](auto&& r) -> std::pair<std::string, std::string> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, VuskRequest::Hello>) return {word("HELLO"), {}};
        if constexpr (std::is_same_v<T, VuskRequest::Get>) return {word("GET"), std::move(r.urc)};
        if constexpr (std::is_same_v<T, VuskRequest::Headers>) return {word("HEADERS"), std::move(r.urc)};
        if constexpr (std::is_same_v<T, VuskRequest::List>) return {word("LIST"), std::move(r.arg)};
        if constexpr (std::is_same_v<T, VuskRequest::Tips>) return {word("TIPS"), std::move(r.arg)};
        if constexpr (std::is_same_v<T, VuskRequest::Store>) return {word("STORE"), std::move(r.packet)};
        // Header text and data are joined by a blank line; without data, only the header text is
        // sent.
        if constexpr (std::is_same_v<T, VuskRequest::Add>) {
          std::string data = std::move(r.header_text);
          if (r.data) {
            data += "\n\n";
            data += *r.data;
          }
          return {word("ADD"), std::move(data)};
        }
        if constexpr (std::is_same_v<T, VuskRequest::Detach>) return {word("DETACH"), std::move(r.arg)};
        if constexpr (std::is_same_v<T, VuskRequest::Members>) return {word("MEMBERS"), std::move(r.arg)};
        if constexpr (std::is_same_v<T, VuskRequest::Exchange>) {
          return {word("EXCHANGE"), segment::build_exchange_args(r.items)};
        }
        // The word is used as given, with no mark added.
        if constexpr (std::is_same_v<T, VuskRequest::Command>) return {std::move(r.word), std::move(r.data)};
      },
      std::move(request.value));
}

// The prefix becomes the argument of a WATCH command.
std::pair<std::string, std::string> streaming_cmd_parts(std::string_view prefix) {
  return {word("WATCH"), std::string(prefix)};
}

}  // namespace vusk::client::async_io
