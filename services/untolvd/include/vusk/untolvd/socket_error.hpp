#pragma once
// How the proxy shows a failure of its listening socket: an operating-system
// error as its text and " (os error N)", as the other programs do; any other
// (a resolver's, say) as its message.

#include <string>
#include <system_error>

namespace vusk::untolvd {

std::string socket_error_text(const std::error_code& error);

}  // namespace vusk::untolvd
