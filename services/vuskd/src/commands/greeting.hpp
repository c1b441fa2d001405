#pragma once
// The session greeting and the HELLO reply.
//
// The reply is a Null packet without data whose headers are, in order:
//   Session-ID, Repo-Name, Seal-By, PHC (when the repository has one),
//   Format "H3", one Transport per advertised transport, one Command
//   "<word> 1" per enabled word of kCommandWords, Limit "max-header-line
//   1024", Limit "max-extra-headers 512", Status "ok", Uptime (whole
//   seconds since the listener configuration's start), Vuskd-Version (when
//   not empty), Vuskd-Backend.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/common/wire_words.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/vuskd/repository/repository.hpp"

namespace vusk::vuskd::socket {
struct ListenerConfig;
}

namespace vusk::vuskd::commands {

// Who a session is, as its greeting announced it. Fixed once made.
struct SessionGreeting {
  std::string repo_name;
  std::string session_id;  // a TAI text, or "Q#..." on QUIB
  std::string seal_by;     // the repository key that signs replies, or "0"

  bool operator==(const SessionGreeting&) const = default;
};

// The command words a greeting may offer, in the order it lists them.
inline constexpr std::array<std::string_view, 14> kCommandWords = wire::command::kAll;

// The `Seal-By` of a repository without a key.
inline constexpr std::string_view kNoRepoKey = "0";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "<word> 1" for each word of kCommandWords that is not disabled.
std::vector<std::string> build_command_values(const socket::ListenerConfig& config);

// Repo-Name, Seal-By, PHC (when given), Format, the Transport headers (read
// under the list's lock) and the Command headers, in that order.
HeaderList build_hello_headers(std::string_view repo_name, std::string_view seal_by,
                               const std::optional<std::string>& phc,
                               const socket::ListenerConfig& config,
                               const std::vector<std::string>& command_values);

// A new greeting: the repository's name, the TAI `now` as session id and
// the repository key text (or "0" when there is none).
SessionGreeting make_greeting(repository::Repository& repo, const packet::Tai& now,
                              std::optional<std::string_view> repo_key);

// The HELLO reply for `greeting` at `now`. Fails only when the Null
// builder refuses a header (e.g. a value with a line feed).
Result<std::string> hello_reply(repository::Repository& repo,
                                const socket::ListenerConfig& config,
                                const SessionGreeting& greeting, const packet::Tai& now);

}  // namespace vusk::vuskd::commands
