/*
 * Parses the parameter section of an argon2id PHC string, checking the outer layout first. Then m,
 * t and p are each read as unsigned 32-bit decimals, and all three must be present.
 */
#include "vusk/common/phc.hpp"

#include <optional>
#include <vector>

#include "vusk/common/decimal.hpp"
#include "vusk/common/fail.hpp"

namespace vusk::kdf {
namespace {

// Keeps empty pieces: "a$$" splits into "a", "", "".
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

Result<PhcParams> parse_phc(std::string_view text, PhcPlus plus) {
  const std::vector<std::string_view> pieces = split(text, '$');
  // Only this exact layout passes: "$argon2id$v=19$m=65536,t=3,p=4$" splits into five pieces with
  // an empty first and last piece, so no salt or hash may follow.
  if (pieces.size() != 5 || !pieces[0].empty() || pieces[1] != "argon2id" ||
      pieces[2] != "v=19" || !pieces[4].empty()) {
    return fail("invalid PHC format: {}", text);
  }
  std::optional<std::uint32_t> m, t, p;
  for (const std::string_view piece : split(pieces[3], ',')) {
    const std::vector<std::string_view> kv = split(piece, '=');
    if (kv.size() != 2) return fail("invalid PHC parameter: {}", piece);
    const auto value = parse_decimal<std::uint32_t>(kv[1]);
    // With kRefused, a leading '+' is rejected here whatever parse_decimal accepts.
    if (!value || (plus == PhcPlus::kRefused && kv[1].starts_with('+'))) return fail("invalid PHC parameter value: {}", piece);
    // A repeated key is allowed, and the later value wins.
    if (kv[0] == "m") {
      m = *value;
    } else if (kv[0] == "t") {
      t = *value;
    } else if (kv[0] == "p") {
      p = *value;
    } else {
      return fail("unknown PHC parameter: {}", kv[0]);
    }
  }
  if (!m) return fail("PHC missing m parameter");
  if (!t) return fail("PHC missing t parameter");
  if (!p) return fail("PHC missing p parameter");
  return PhcParams{*m, *t, *p};
}

}  // namespace vusk::kdf
