#pragma once
// A time-out given as a setting in the environment: decimal seconds with
// an optional fraction of up to three digits ("30", "0.25"), above zero
// and at most a day. Unset or empty means the default.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "vusk/common/fail.hpp"
#include "vusk/common/result.hpp"

namespace vusk {

inline std::optional<std::chrono::milliseconds> parse_seconds_setting(std::string_view text) {
  constexpr long long kMaxMs = 24LL * 3600 * 1000;
  long long ms = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    ms = ms * 10 + (text[i] - '0') * 1000;
    if (ms > kMaxMs) return std::nullopt;
  }
  if (i == 0) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    long long scale = 100;
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9' && scale > 0; ++i, scale /= 10) {
      ms += (text[i] - '0') * scale;
    }
  }
  if (i != text.size() || ms <= 0 || ms > kMaxMs) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

// The setting in environment variable `name`; a malformed value fails
// with "invalid {name} value: {text}".
inline Result<std::chrono::milliseconds> seconds_setting_from_env(const char* name,
                                                                  std::chrono::milliseconds fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  const auto parsed = parse_seconds_setting(value);
  if (!parsed) return fail("invalid {} value: {}", name, value);
  return *parsed;
}

}  // namespace vusk
