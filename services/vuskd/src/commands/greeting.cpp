/*
 * Builds the HELLO reply for a session. make_greeting fixes the repository name, session id and
 * Seal-By once, and hello_reply turns that greeting plus the listener configuration into a Null
 * packet without data. hello_reply puts Session-ID first, then the block from build_hello_headers,
 * which takes its Command values from build_command_values, then the limits, status, uptime,
 * version and backend headers. Transports come from a snapshot of the configuration's list on each
 * call.
 */
#include "commands/greeting.hpp"

#include <charconv>

#include <fmt/format.h>

#include "vusk/packet/build.hpp"
#include "socket/listener_config.hpp"

namespace vusk::vuskd::commands {
namespace {

// The whole seconds of a TAI text.
std::uint64_t tai_seconds(const packet::Tai& tai) {
  // Only the first ten characters are parsed. If they do not start with a digit, from_chars leaves
  // seconds at 0 and its error is ignored, so a malformed TAI reads as 0 seconds.
  std::uint64_t seconds = 0;
  const std::string_view text = tai.text().substr(0, 10);
  std::from_chars(text.data(), text.data() + text.size(), seconds);
  return seconds;
}

}  // namespace

std::vector<std::string> build_command_values(const socket::ListenerConfig& config) {
  std::vector<std::string> values;
  // The order of kCommandWords is kept, and a disabled word is left out entirely.
  for (const std::string_view word : kCommandWords) {
    if (!config.is_disabled(word)) values.push_back(fmt::format("{} 1", word));
  }
  return values;
}

HeaderList build_hello_headers(std::string_view repo_name, std::string_view seal_by,
                               const std::optional<std::string>& phc,
                               const socket::ListenerConfig& config,
                               const std::vector<std::string>& command_values) {
  HeaderList headers;
  headers.emplace_back("Repo-Name", repo_name);
  headers.emplace_back("Seal-By", seal_by);
  if (phc) headers.emplace_back("PHC", *phc);
  headers.emplace_back("Format", "H3");
  // Each snapshot string is moved into its header, which is why the loop binds a non-const
  // reference.
  for (std::string& transport : config.transports->snapshot()) {
    headers.emplace_back("Transport", std::move(transport));
  }
  for (const std::string& value : command_values) headers.emplace_back("Command", value);
  return headers;
}

SessionGreeting make_greeting(repository::Repository& repo, const packet::Tai& now,
                              std::optional<std::string_view> repo_key) {
  // The result of get_repo_name is dereferenced unchecked, so the repository must have a name when
  // a greeting is made. A missing repo_key becomes kNoRepoKey.
  return SessionGreeting{*repo.get_repo_name(), std::string(now.text()),
                         std::string(repo_key.value_or(kNoRepoKey))};
}

Result<std::string> hello_reply(repository::Repository& repo,
                                const socket::ListenerConfig& config,
                                const SessionGreeting& greeting, const packet::Tai& now) {
  // A null pointer means the repository has no PHC, and the PHC header is then left out.
  const std::shared_ptr<const std::string> phc_text = repo.get_repo_phc();
  std::optional<std::string> phc;
  if (phc_text) phc = *phc_text;

  HeaderList headers;
  headers.emplace_back("Session-ID", greeting.session_id);
  // Session-ID must come first, so the shared block is appended after it rather than built in
  // place.
  for (auto& pair : build_hello_headers(greeting.repo_name, greeting.seal_by, phc, config,
                                        build_command_values(config))) {
    headers.push_back(std::move(pair));
  }
  const std::uint64_t now_s = tai_seconds(now);
  const std::uint64_t start_s = tai_seconds(config.start);
  headers.emplace_back("Limit", "max-header-line 1024");
  headers.emplace_back("Limit", "max-extra-headers 512");
  headers.emplace_back("Status", "ok");
  // Clamped at zero. With now at 100 s and start at 150 s, Uptime is 0 instead of the huge value
  // unsigned subtraction would give.
  headers.emplace_back("Uptime", fmt::format("{}", now_s > start_s ? now_s - start_s : 0));
  if (!config.version.empty()) headers.emplace_back("Vuskd-Version", config.version);
  headers.emplace_back("Vuskd-Backend", repo.backend_name());

  // The builder takes name/value views that point into headers, which lives until the create call
  // returns.
  std::vector<packet::HeaderPair> views;
  views.reserve(headers.size());
  for (const auto& [name, value] : headers) views.push_back({name, value});
  return packet::create_null_with_headers(views, "");
}

}  // namespace vusk::vuskd::commands
