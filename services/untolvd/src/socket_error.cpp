/*
 * Turns a socket error code into text: asio's system category goes through os_error_text on the
 * raw value, and any other category uses the code's own message.
 */
#include "vusk/untolvd/socket_error.hpp"

#include <asio/error.hpp>

#include "vusk/common/os_error.hpp"

namespace vusk::untolvd {

std::string socket_error_text(const std::error_code& error) {
  if (error.category() == asio::system_category()) return os_error_text(error.value());
  return error.message();
}

}  // namespace vusk::untolvd
