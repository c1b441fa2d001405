/*
 * Hands text to the inherited fmt string_view formatter, so its parsed width, fill and alignment
 * apply.
 */
#include "vusk/common/text_formatter.hpp"

#include <fmt/format.h>

namespace vusk {

fmt::format_context::iterator TextFormatter::write(std::string_view text,
                                                   fmt::format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(text, ctx);
}

}  // namespace vusk
