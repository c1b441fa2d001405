#pragma once
// The operating system's random source. A failing source stops the
// program: keys and signatures cannot be made safely without it.

#include <cstdint>
#include <span>

namespace vusk::vsb3::detail {

void os_random(std::span<std::uint8_t> out);

}  // namespace vusk::vsb3::detail
