#pragma once
// The manual pages built into the program, in listing order.

#include <span>

#include "utils/cli.hpp"

namespace vusk::vuskd::instance {

std::span<const utils::cli::ManualPage> manual_pages();

}  // namespace vusk::vuskd::instance
