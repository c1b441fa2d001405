#pragma once
// fail(): the usual way to return an error.
//
//   return fail("missing Data-Length header");
//   return fail("invalid digit in {}", name);
//   return fail(ErrorCode::NotFound, "Packet not found: {}", hash);
//
// The format is checked at compile time; the formatting itself happens in
// one compiled function, so a call site instantiates no formatting code.

#include <string>
#include <utility>

#include <fmt/core.h>

#include "vusk/common/error.hpp"
#include "vusk/common/result.hpp"

namespace vusk {

// An error with `code` whose message is `format` filled with `args`.
Error format_error(ErrorCode code, fmt::string_view format, fmt::format_args args);

inline Unexpected<Error> fail(std::string message) { return Unexpected(Error(std::move(message))); }
inline Unexpected<Error> fail(ErrorCode code, std::string message) {
  return Unexpected(Error(code, std::move(message)));
}

template <class... Args>
Unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return Unexpected(format_error(ErrorCode::Unspecified, format, fmt::make_format_args(args...)));
}
template <class... Args>
Unexpected<Error> fail(ErrorCode code, fmt::format_string<Args...> format, Args&&... args) {
  return Unexpected(format_error(code, format, fmt::make_format_args(args...)));
}

}  // namespace vusk
