#include "vusk/cli/client_errors.hpp"

namespace vusk::cli {

CliError from_client(const client::VuskError& error) {
  using Kind = client::VuskError::Kind;
  switch (error.kind()) {
    case Kind::Connection:
      return CliError::connection(error.message());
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
