#pragma once
// CommandError: the failure of a command handler, sent as the error line
// ERROR <type> <detail> in a Null reply.

#include <string>
#include <string_view>

#include "vusk/common/error.hpp"
#include "vusk/common/result.hpp"
#include "vusk/common/wire_words.hpp"

namespace vusk::vuskd::commands {

// Wire type words of error replies, and the command words.
namespace wire = ::vusk::wire;

struct CommandError {
  std::string error_type;  // a wire type word
  std::string detail;

  static CommandError make(std::string_view type, std::string_view detail) {
    return CommandError{std::string(type), std::string(detail)};
  }

  // The repository error's outermost message as detail. Its type is the
  // error's code when that is one of INVALID_IDENTITY, INVALID, FORBIDDEN,
  // UNAUTHORIZED, NOT_FOUND; otherwise the first of those words that the
  // message begins with (a plain prefix test), else `fallback`.
  static CommandError from_repo_error(const Error& error, std::string_view fallback);

  bool operator==(const CommandError&) const = default;
};

template <class T>
using CommandResult = Result<T, CommandError>;

}  // namespace vusk::vuskd::commands
