// The line diff: common prefix and suffix first, so the quadratic table
// covers only the changed middle.

#include "vusk/cli/diff.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "vusk/common/fail.hpp"

namespace vusk::cli::diff {
namespace {

// Splits on LF and drops a CR only when it comes before an LF. A final LF adds no empty line, and
// empty text gives no lines. For example, "a\r\nb\n" gives [a, b], while a last line "b\r" without
// LF stays "b\r".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool has_lf = end != std::string_view::npos;
    if (!has_lf) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (has_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = has_lf ? end + 1 : end;
  }
  return out;
}

bool ends_with_lf(std::string_view text) { return !text.empty() && text.back() == '\n'; }

constexpr int kContext = 3;

}  // namespace

vusk::Result<std::vector<Result>> lines(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> la = split_lines(a);
  const std::vector<std::string_view> lb = split_lines(b);
  const std::size_t big_n = la.size();
  const std::size_t big_m = lb.size();

  std::size_t prefix = 0;
  while (prefix < big_n && prefix < big_m && la[prefix] == lb[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < big_n - prefix && suffix < big_m - prefix &&
         la[big_n - 1 - suffix] == lb[big_m - 1 - suffix]) {
    ++suffix;
  }
  const std::size_t n = big_n - prefix - suffix;
  const std::size_t m = big_m - prefix - suffix;

  // Checked before allocating: two large, widely different texts must end
  // with an error, not exhaust memory.
  const std::uint64_t rows = std::uint64_t{n} + 1;
  const std::uint64_t cols = std::uint64_t{m} + 1;
  // Dividing instead of multiplying keeps the test free of overflow: rows > max / cols holds
  // exactly when rows * cols exceeds max.
  if (rows > kMaxTableCells / cols) {
    return fail("texts too different to compare: {} x {} changed lines exceed {} table cells",
                            n, m, kMaxTableCells);
  }

  std::vector<Result> script;
  script.reserve(std::max(big_n, big_m) + 1);
  for (std::size_t i = 0; i < prefix; ++i) script.push_back({Op::Both, la[i], lb[i]});

  const std::string_view* ma = la.data() + prefix;
  const std::string_view* mb = lb.data() + prefix;
  std::vector<std::uint32_t> table(static_cast<std::size_t>(rows * cols), 0);
  auto cell = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * cols + j]; };
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < m; ++j) {
      // cell(i, j) is the length of the longest common subsequence of the first i middle lines of
      // a and the first j of b. Row 0 and column 0 stay zero.
      cell(i + 1, j + 1) = ma[i] == mb[j] ? cell(i, j) + 1 : std::max(cell(i, j + 1), cell(i + 1, j));
    }
  }
  std::vector<Result> middle;
  std::size_t i = n;
  std::size_t j = m;
  while (i > 0 && j > 0) {
    // Walking back, an insertion is taken before a deletion whenever either keeps the length. Once
    // the middle is reversed, deletions therefore come first at such a point: middle [x] against
    // [y] becomes -x then +y.
    if (cell(i, j) == cell(i, j - 1)) {
      middle.push_back({Op::Right, {}, mb[j - 1]});
      --j;
    } else if (cell(i, j) == cell(i - 1, j)) {
      middle.push_back({Op::Left, ma[i - 1], {}});
      --i;
    } else {
      middle.push_back({Op::Both, ma[i - 1], mb[j - 1]});
      --i;
      --j;
    }
  }
  for (; i > 0; --i) middle.push_back({Op::Left, ma[i - 1], {}});
  for (; j > 0; --j) middle.push_back({Op::Right, {}, mb[j - 1]});
  script.insert(script.end(), middle.rbegin(), middle.rend());

  for (std::size_t k = 0; k < suffix; ++k) {
    script.push_back({Op::Both, la[big_n - suffix + k], lb[big_m - suffix + k]});
  }
  // A final entry with empty text records the trailing newline: Both if both texts end with LF,
  // otherwise Left or Right for the one that does. A lost or added final newline thus shows as a
  // change.
  const bool lf_a = ends_with_lf(a);
  const bool lf_b = ends_with_lf(b);
  if (lf_a && lf_b) {
    script.push_back({Op::Both, {}, {}});
  } else if (lf_a) {
    script.push_back({Op::Left, {}, {}});
  } else if (lf_b) {
    script.push_back({Op::Right, {}, {}});
  }
  return script;
}

vusk::Result<std::string> unified(std::string_view ref1, std::string_view ref2,
                                  std::string_view a, std::string_view b) {
  VUSK_ASSIGN_OR_RETURN(const std::vector<Result> script, lines(a, b));
  std::string out = fmt::format("--- a/{}\n+++ b/{}\n", ref1, ref2);
  const std::size_t count = script.size();
  std::size_t pos = 0;
  while (pos < count) {
    while (pos < count && script[pos].op == Op::Both) ++pos;
    if (pos == count) break;
    // A hunk opens up to kContext unchanged entries before its first change and keeps at most
    // kContext after its last. Unchanged gaps of three or fewer join neighbouring changes into one
    // hunk.
    const std::size_t start = pos < kContext ? 0 : pos - kContext;
    std::size_t last_change = pos;
    std::size_t end = count;
    for (std::size_t k = pos; k < count; ++k) {
      if (script[k].op != Op::Both) {
        last_change = k;
      } else if (k - last_change > kContext) {
        end = k;
        break;
      }
    }
    // Start numbers are 1 plus the entries before the hunk on each side. For example, Both x4,
    // Left, Right, Both gives start 1, end 7 and the header @@ -2,5 +2,5 @@.
    std::size_t before_a = 1;
    std::size_t before_c = 1;
    for (std::size_t k = 0; k < start; ++k) {
      if (script[k].op != Op::Right) ++before_a;
      if (script[k].op != Op::Left) ++before_c;
    }
    std::size_t len_b = 0;
    std::size_t len_d = 0;
    for (std::size_t k = start; k < end; ++k) {
      if (script[k].op != Op::Right) ++len_b;
      if (script[k].op != Op::Left) ++len_d;
    }
    out += fmt::format("@@ -{},{} +{},{} @@\n", before_a, len_b, before_c, len_d);
    for (std::size_t k = start; k < end; ++k) {
      switch (script[k].op) {
        case Op::Left: out += '-'; out += script[k].left; break;
        case Op::Both: out += ' '; out += script[k].left; break;
        case Op::Right: out += '+'; out += script[k].right; break;
      }
      out += '\n';
    }
    pos = end;
  }
  return out;
}

}  // namespace vusk::cli::diff
