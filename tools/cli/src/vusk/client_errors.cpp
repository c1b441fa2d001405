/*
 * Translates a client library error into a CliError of the matching kind, keeping the reply code
 * for response and fatal replies. For connection errors it adds a fault class taken from the I/O
 * error: a timeout kind or a refused or timed-out errno, otherwise Other. That class later decides
 * whether a hint is shown.
 */
#include "vusk/cli/client_errors.hpp"

#include <cerrno>

namespace vusk::cli {
namespace {

ConnectionFault fault_of(const client::IoError& io) {
  if (io.kind == client::IoKind::TimedOut) return ConnectionFault::TimedOut;
  if (io.kind == client::IoKind::Os) {
    if (io.os_errno == ECONNREFUSED) return ConnectionFault::Refused;
    if (io.os_errno == ETIMEDOUT) return ConnectionFault::TimedOut;
  }
  return ConnectionFault::Other;
}

}  // namespace

CliError from_client(const client::VuskError& error) {
  using Kind = client::VuskError::Kind;
  switch (error.kind()) {
    case Kind::Connection:
      return CliError::connection(error.message(), fault_of(error.io()));
    case Kind::Response:
      return CliError::response(error.code(), error.message());
    case Kind::Fatal:
      return CliError::fatal(error.code(), error.message());
    case Kind::Packet:
      break;
  }
  return CliError::packet(error.message());
}

}  // namespace vusk::cli
