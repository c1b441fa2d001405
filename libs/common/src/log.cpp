/*
 * Wraps spdlog's named-logger registry. install sets one shared sink and a level filter built from
 * SPDLOG_LEVEL plus extra entries, and applies both to every registered logger. get creates new
 * loggers with the same sink and filter. Both calls hold one mutex, so a logger cannot be created
 * halfway through an install.
 */
#include "vusk/common/log.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include <spdlog/spdlog.h>

// to_spdlog casts directly, so Level must number trace through critical as 0 through 5, as spdlog
// does.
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

// The filter of the last install: a default level and per-name entries.
struct Filter {
  // Set by a bare level entry. When empty, spdlog's global level is left as it was.
  std::optional<spdlog::level::level_enum> fallback;
  std::map<std::string, spdlog::level::level_enum, std::less<>> entries;
};

Filter& installed_filter() {
  static Filter filter;
  return filter;
}

// from_str returns off for unknown names, so off is accepted only when the text is literally
// "off".
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  const auto level = spdlog::level::from_str(std::string(text));
  if (level == spdlog::level::off && text != "off") return std::nullopt;
  return level;
}

// "name=level,level,...": later entries win over earlier ones; entries
// whose level is unknown are dropped.
Filter parse_filter(std::string_view text) {
  Filter out;
  while (!text.empty()) {
    // Without a comma, the entry is the rest of the text. For example, "info,net=debug" yields
    // "info", then "net=debug".
    const std::size_t comma = std::min(text.find(','), text.size());
    std::string_view entry = text.substr(0, comma);
    text.remove_prefix(std::min(comma + 1, text.size()));
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      // A later bare level replaces an earlier one.
      if (auto level = parse_level(entry)) out.fallback = level;
      continue;
    }
    if (auto level = parse_level(entry.substr(eq + 1))) {
      out.entries[std::string(entry.substr(0, eq))] = *level;
    }
  }
  return out;
}

// An entry applies to the logger of its name and to every name that
// continues it with "::"; the longest entry that applies wins.
std::optional<spdlog::level::level_enum> level_for(const Filter& filter, std::string_view name) {
  std::optional<spdlog::level::level_enum> best;
  std::size_t best_length = 0;
  for (const auto& [prefix, level] : filter.entries) {
    // Entry "net" applies to "net" and "net::tcp" but not to "network".
    const bool applies =
        name == prefix || (name.size() > prefix.size() + 1 && name.substr(0, prefix.size()) == prefix &&
                           name.substr(prefix.size(), 2) == "::");
    // Two applicable entries of equal length would be the same string, so the longest one wins
    // outright.
    if (applies && (!best || prefix.size() >= best_length)) {
      best = level;
      best_length = prefix.size();
    }
  }
  // Falls back to the bare level. With neither, the logger's level is left unchanged.
  return best ? best : filter.fallback;
}

void apply_filter(spdlog::logger& logger) {
  if (auto level = level_for(installed_filter(), logger.name())) logger.set_level(*level);
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  std::lock_guard lock(install_mutex());
  // An already registered logger is returned as it is, without reapplying the filter.
  if (auto existing = spdlog::get(name)) return existing;
  // A logger made before any install gets a sink only when install replaces its sinks.
  auto logger = installed_sink() ? std::make_shared<spdlog::logger>(name, installed_sink())
                                 : std::make_shared<spdlog::logger>(name);
  // Registering makes later spdlog::get calls find this logger and gives it the global level. The
  // per-name filter is applied afterwards so it overrides that level.
  spdlog::initialize_logger(logger);
  apply_filter(*logger);
  return logger;
}

void install(std::shared_ptr<spdlog::sinks::sink> sink, const std::string& extra_levels) {
  std::lock_guard lock(install_mutex());
  installed_sink() = sink;
  // Every registered logger drops its old sinks for this one.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->sinks() = {sink}; });
  std::string levels;
  if (const char* env = std::getenv("SPDLOG_LEVEL")) levels = env;
  // Extra entries come after the environment's entries, so they win on conflict.
  if (!extra_levels.empty()) levels += (levels.empty() ? "" : ",") + extra_levels;
  installed_filter() = parse_filter(levels);
  // The bare level becomes spdlog's global level, and then per-name entries are applied to each
  // logger.
  if (installed_filter().fallback) spdlog::set_level(*installed_filter().fallback);
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { apply_filter(*l); });
}

bool enabled(const spdlog::logger& logger, Level level) {
  return logger.should_log(to_spdlog(level));
}

void vwrite(spdlog::logger& logger, Level level, fmt::string_view format, fmt::format_args args) {
  // Skips formatting entirely when the level is disabled.
  if (!enabled(logger, level)) return;
  const std::string text = fmt::vformat(format, args);
  logger.log(to_spdlog(level), spdlog::string_view_t(text.data(), text.size()));
}

}  // namespace vusk::log
