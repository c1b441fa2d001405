#pragma once
// A client library error as the program's error value: its kind and
// daemon type word carry over, so exit status and hint follow them.

#include "vusk/cli/cli_error.hpp"
#include "vusk/client/error.hpp"

namespace vusk::cli {

CliError from_client(const client::VuskError& error);

template <class T>
CliResult<T> lift_client(client::ClientResult<T> result) {
  if (!result) return Unexpected(from_client(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

}  // namespace vusk::cli
