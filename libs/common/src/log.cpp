#include "vusk/common/log.hpp"

#include <cstdlib>
#include <mutex>

#include <spdlog/cfg/helpers.h>
#include <spdlog/spdlog.h>

static_assert(static_cast<int>(spdlog::level::trace) == 0 &&
              static_cast<int>(spdlog::level::critical) == 5);

namespace vusk::log {
namespace {

std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}

spdlog::sink_ptr& installed_sink() {
  static spdlog::sink_ptr sink;
  return sink;
}

spdlog::level::level_enum to_spdlog(Level level) {
  return static_cast<spdlog::level::level_enum>(static_cast<int>(level));
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  std::lock_guard lock(install_mutex());
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = installed_sink() ? std::make_shared<spdlog::logger>(name, installed_sink())
                                 : std::make_shared<spdlog::logger>(name);
  spdlog::initialize_logger(logger);
  return logger;
}

void install(std::shared_ptr<spdlog::sinks::sink> sink, const std::string& extra_levels) {
  std::lock_guard lock(install_mutex());
  installed_sink() = sink;
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->sinks() = {sink}; });
  std::string levels;
  if (const char* env = std::getenv("SPDLOG_LEVEL")) levels = env;
  if (!extra_levels.empty()) levels += (levels.empty() ? "" : ",") + extra_levels;
  if (!levels.empty()) spdlog::cfg::helpers::load_levels(levels);
}

bool enabled(const spdlog::logger& logger, Level level) {
  return logger.should_log(to_spdlog(level));
}

void vwrite(spdlog::logger& logger, Level level, fmt::string_view format, fmt::format_args args) {
  if (!enabled(logger, level)) return;
  const std::string text = fmt::vformat(format, args);
  logger.log(to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
}

}  // namespace vusk::log
