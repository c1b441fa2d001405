#pragma once
// Base for the fmt formatters of types shown as a text (a TAI, a URC, ...):
// the usual string format specs apply, and the formatting code is compiled
// once in the common library instead of at every call site.
//
//   template <>
//   struct fmt::formatter<Tai> : vusk::TextFormatter {
//     auto format(const Tai& tai, fmt::format_context& ctx) const {
//       return write(tai.text(), ctx);
//     }
//   };

#include <string_view>

#include <fmt/core.h>

namespace vusk {

struct TextFormatter : fmt::formatter<std::string_view> {
  fmt::format_context::iterator write(std::string_view text, fmt::format_context& ctx) const;
};

}  // namespace vusk
