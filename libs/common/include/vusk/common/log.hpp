#pragma once
// One named logger per module ("vusk_packet", "vuskd::socket", ...).
//
// Libraries only ever log; programs decide where it goes. Until a program
// calls install(), every logger has no sink and drops its records, so the
// offline tools that install no logger print nothing but their own lines.
// Cache the logger where it is used:
//
//   static const auto log = vusk::log::get("vusk_packet");
//   vusk::log::debug(*log, "Created blob packet with {} bytes", n);
//
// The format is checked at compile time; the record is formatted and handed
// to spdlog in one compiled function, only when the level is enabled.

#include <memory>
#include <string>
#include <utility>

#include <fmt/core.h>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}  // namespace sinks
}  // namespace spdlog

namespace vusk::log {

// spdlog's levels, in its order.
enum class Level { Trace, Debug, Info, Warn, Error, Critical };

std::shared_ptr<spdlog::logger> get(const std::string& name);

// Sends every logger, present and future, to `sink` and applies the levels
// of the SPDLOG_LEVEL environment variable (and `extra_levels`, in the same
// "name=level,..." form, appended after it). An entry "vuskd=debug"
// applies to the logger "vuskd" and to every logger whose name continues
// it with "::" ("vuskd::socket"); the longest applying entry wins, and a
// later entry of the same name replaces an earlier one. A level alone sets
// the default; unknown levels are ignored.
void install(std::shared_ptr<spdlog::sinks::sink> sink, const std::string& extra_levels = "");

// True when `logger` passes records of `level`: guards costly arguments.
bool enabled(const spdlog::logger& logger, Level level);

// Formats and writes one record, if `level` is enabled.
void vwrite(spdlog::logger& logger, Level level, fmt::string_view format, fmt::format_args args);

template <class... Args>
void write(spdlog::logger& logger, Level level, fmt::format_string<Args...> format,
           Args&&... args) {
  if (enabled(logger, level)) vwrite(logger, level, format, fmt::make_format_args(args...));
}

template <class... Args>
void trace(spdlog::logger& logger, fmt::format_string<Args...> format, Args&&... args) {
  write(logger, Level::Trace, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(spdlog::logger& logger, fmt::format_string<Args...> format, Args&&... args) {
  write(logger, Level::Debug, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(spdlog::logger& logger, fmt::format_string<Args...> format, Args&&... args) {
  write(logger, Level::Info, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(spdlog::logger& logger, fmt::format_string<Args...> format, Args&&... args) {
  write(logger, Level::Warn, format, std::forward<Args>(args)...);
}
template <class... Args>
void error(spdlog::logger& logger, fmt::format_string<Args...> format, Args&&... args) {
  write(logger, Level::Error, format, std::forward<Args>(args)...);
}
template <class... Args>
void critical(spdlog::logger& logger, fmt::format_string<Args...> format, Args&&... args) {
  write(logger, Level::Critical, format, std::forward<Args>(args)...);
}

}  // namespace vusk::log
