#include "vusk/common/log.hpp"

#include <cstdlib>
#include <mutex>

#include <spdlog/cfg/helpers.h>
#include <spdlog/spdlog.h>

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

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  std::lock_guard lock(install_mutex());
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = installed_sink() ? std::make_shared<spdlog::logger>(name, installed_sink())
                                 : std::make_shared<spdlog::logger>(name);
  spdlog::initialize_logger(logger);
  return logger;
}

void install(spdlog::sink_ptr sink, const std::string& extra_levels) {
  std::lock_guard lock(install_mutex());
  installed_sink() = sink;
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->sinks() = {sink}; });
  std::string levels;
  if (const char* env = std::getenv("SPDLOG_LEVEL")) levels = env;
  if (!extra_levels.empty()) levels += (levels.empty() ? "" : ",") + extra_levels;
  if (!levels.empty()) spdlog::cfg::helpers::load_levels(levels);
}

}  // namespace vusk::log
