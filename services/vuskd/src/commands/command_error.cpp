#include "commands/command_error.hpp"

#include <array>

namespace vusk::vuskd::commands {

CommandError CommandError::from_repo_error(const Error& error, std::string_view fallback) {
  // INVALID_IDENTITY before INVALID: the test is a plain prefix test.
  static constexpr std::array<std::string_view, 5> kLeadingWords = {
      wire::kInvalidIdentity, wire::kInvalid, wire::kForbidden, wire::kUnauthorized,
      wire::kNotFound};
  const std::string& message = error.message();
  // A code among the five words stands for its word. Any other code
  // (TooLarge, Internal, ...) is not one this rule may answer with, so
  // such an error is classified by its text like one made without a code.
  switch (error.code()) {
    case ErrorCode::InvalidIdentity:
    case ErrorCode::Invalid:
    case ErrorCode::Forbidden:
    case ErrorCode::Unauthorized:
    case ErrorCode::NotFound:
      return CommandError{std::string(to_wire(error.code())), message};
    default:
      break;
  }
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
