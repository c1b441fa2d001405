#pragma once
// How long one call to the home may take before the front end gives up on
// it (EIO / NFS3ERR_IO): a frozen home must not freeze the filesystem. The
// front ends' command lines are fixed, so the setting is the environment
// variable VUSK_HOME_TIMEOUT, in seconds ("30", "2.5"); unset or empty
// means 30 s.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"

namespace vusk::fsmodel {

inline constexpr std::chrono::milliseconds kDefaultHomeDeadline{30000};
inline constexpr std::string_view kHomeDeadlineVariable = "VUSK_HOME_TIMEOUT";

// The value of the variable, or none when unset. Refuses anything but a
// positive decimal number of seconds, at most three decimals, at most a
// day: "invalid VUSK_HOME_TIMEOUT '{}': expected seconds, such as 30 or 2.5".
Result<std::chrono::milliseconds> parse_home_deadline(std::optional<std::string_view> value);

// The setting from the process environment.
Result<std::chrono::milliseconds> home_deadline_from_environment();

// "30 s", "2.5 s", "250 ms": for messages.
std::string deadline_text(std::chrono::milliseconds deadline);

}  // namespace vusk::fsmodel
