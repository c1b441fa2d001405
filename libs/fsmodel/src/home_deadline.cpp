#include "vusk/fsmodel/home_deadline.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"

namespace vusk::fsmodel {

// Reads a home deadline given in seconds with up to three decimals, either from a value or from
// the environment, and renders a deadline back as short text. Parsing works in integer
// milliseconds, so no floating point is involved. Absent or empty input yields the default.
Result<std::chrono::milliseconds> parse_home_deadline(std::optional<std::string_view> value) {
  if (!value || value->empty()) return kDefaultHomeDeadline;
  const std::string_view text = *value;
  auto invalid = [&] {
    return fail("invalid {} '{}': expected seconds, such as 30 or 2.5", kHomeDeadlineVariable, text);
  };
  std::uint64_t whole = 0;
  std::uint64_t millis = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Checked after each digit, so the accumulator cannot overflow on long input; more than 86400
    // whole seconds is rejected.
    if (whole > 86400) return invalid();
  }
  if (i == 0) return invalid();
  if (i < text.size()) {
    // After the digits, only a dot followed by one to three more characters is allowed.
    if (text[i] != '.' || i + 1 == text.size() || text.size() - i - 1 > 3) return invalid();
    // The decimal places weigh 100, 10 and 1 ms, so "2.5" gives 2000 + 500 = 2500 ms.
    std::uint64_t scale = 100;
    for (++i; i < text.size(); ++i, scale /= 10) {
      if (text[i] < '0' || text[i] > '9') return invalid();
      millis += static_cast<std::uint64_t>(text[i] - '0') * scale;
    }
  }
  const std::uint64_t total = whole * 1000 + millis;
  // Zero is rejected, so "0" and "0.000" fail; the upper limit is one day.
  if (total == 0 || total > 86400 * 1000) return invalid();
  return std::chrono::milliseconds(total);
}

Result<std::chrono::milliseconds> home_deadline_from_environment() {
  const std::string name(kHomeDeadlineVariable);
  const char* value = std::getenv(name.c_str());
  return parse_home_deadline(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::string deadline_text(std::chrono::milliseconds deadline) {
  const auto ms = deadline.count();
  if (ms < 1000) return fmt::format("{} ms", ms);
  if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  // The remainder is zero-padded and then trimmed, so 2500 ms gives "500", then "5", printed as
  // "2.5 s".
  std::string fraction = fmt::format("{:03}", ms % 1000);
  while (fraction.back() == '0') fraction.pop_back();
  return fmt::format("{}.{} s", ms / 1000, fraction);
}

}  // namespace vusk::fsmodel
