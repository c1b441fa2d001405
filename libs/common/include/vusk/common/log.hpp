#pragma once
// One named logger per module ("vusk_packet", "vuskd::socket", ...).
//
// Libraries only ever log; programs decide where it goes. Until a program
// calls install(), every logger has no sink and drops its records, so the
// offline tools that install no logger print nothing but their own lines.
// Cache the logger where it is used:
//
//   static const auto log = vusk::log::get("vusk_packet");
//   log->debug("Created blob packet with {} bytes", n);

#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace vusk::log {

std::shared_ptr<spdlog::logger> get(const std::string& name);

// Sends every logger, present and future, to `sink` and applies the levels
// of the SPDLOG_LEVEL environment variable (and `extra_levels`, in the same
// "name=level,..." form, appended after it).
void install(spdlog::sink_ptr sink, const std::string& extra_levels = "");

}  // namespace vusk::log
