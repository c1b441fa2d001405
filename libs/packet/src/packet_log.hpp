#pragma once
// The packet library's logger.

#include "vusk/common/log.hpp"

namespace vusk::packet::detail {

inline spdlog::logger& packet_log() {
  static const auto log = vusk::log::get("vusk_packet");
  return *log;
}

}  // namespace vusk::packet::detail
