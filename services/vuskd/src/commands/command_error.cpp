#include "vusk/vuskd/commands/command_error.hpp"

#include <array>

namespace vusk::vuskd::commands {

CommandError CommandError::from_repo_error(const Error& error, std::string_view fallback) {
  // INVALID_IDENTITY before INVALID: the test is a plain prefix test.
  static constexpr std::array<std::string_view, 5> kLeadingWords = {
      wire::kInvalidIdentity, wire::kInvalid, wire::kForbidden, wire::kUnauthorized,
      wire::kNotFound};
  const std::string& message = error.message();
  if (error.code() != ErrorCode::Unspecified) {
    return CommandError{std::string(to_wire(error.code())), message};
  }
  // An error made without a code is classified by the leading type word
  // of its message, as the wire protocol defines it.
  std::string_view type = fallback;
  for (const std::string_view word : kLeadingWords) {
    if (std::string_view(message).starts_with(word)) {
      type = word;
      break;
    }
  }
  return CommandError{std::string(type), message};
}

}  // namespace vusk::vuskd::commands
