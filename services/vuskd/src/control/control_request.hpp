#pragma once
// One line of the standard-input control channel, read as JSON:
//
//   {"cmd": "listen", "bind": "tcp+127.0.0.1:5000"}
//   {"cmd": "unlisten", "bind": "tcp"}
//   {"cmd": "advertise", "listener": "ws:127.0.0.1:4778", "public_via": "ws:443"}
//   ["listen", "tcp", null, null]          (cmd, bind, listener, public_via)
//
// Absent and null keys are not given; unknown keys are ignored; a key
// given twice is refused. Pure: no I/O.
//
// Errors, in check order:
//   "invalid control JSON: <what> at line <l> column <c>", where <what> is
//     a syntax fault or one of "missing field `cmd`", "duplicate field
//     `<key>`", "invalid type: <found>, expected <wanted>", "invalid length
//     <n>, expected struct ListenerControlRequest with 4 elements"
//   "unknown control cmd: <cmd>"
//   "missing bind" (listen, unlisten), "missing listener" (advertise)

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"

namespace vusk::vuskd::control {

struct ControlCommand {
  enum class Kind { Listen, Unlisten, Advertise };
  Kind kind = Kind::Listen;
  std::string text;                        // the bind text, or the listener id
  std::optional<std::string> public_via;   // Advertise only
};

Result<ControlCommand> parse_listener_control_line(std::string_view line);

// One line per item: the command's prefix ("VUSKD_LISTEN=",
// "VUSKD_UNLISTEN=", "VUSKD_ADVERTISE=") followed by the item.
std::vector<std::string> success_lines(const ControlCommand& command,
                                       const std::vector<std::string>& items);

// "VUSKD_ERROR=<text>".
std::string error_line(std::string_view text);

}  // namespace vusk::vuskd::control
