#pragma once
// Line diff of two texts (longest common subsequence over lines) and its
// unified-diff rendering.
//
// Lines end at LF; a CR just before the LF is not part of the line; a final
// LF makes no empty last line. Whether each text ends with LF is compared
// as one extra (empty) line at the end of the script.
//
// Failures: a changed middle whose line table ((n + 1) * (m + 1) cells)
// exceeds kMaxTableCells fails before anything is allocated.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/result.hpp"

namespace vusk::cli::diff {

// Cells of the line table allowed for one comparison (4 bytes each).
inline constexpr std::uint64_t kMaxTableCells = std::uint64_t{1} << 26;

enum class Op : std::uint8_t { Left, Both, Right };

// One edit operation. Views borrow from the two texts given to `lines`.
struct Result {
  Op op;
  std::string_view left;   // the first text's line (Left, Both)
  std::string_view right;  // the second text's line (Both, Right)
};

// The edit script turning `a` into `b`, in output order.
vusk::Result<std::vector<Result>> lines(std::string_view a, std::string_view b);

// The unified diff: "--- a/<ref1>", "+++ b/<ref2>", then each hunk with at
// most three common lines around its changes; every line ends with LF.
vusk::Result<std::string> unified(std::string_view ref1, std::string_view ref2,
                                  std::string_view a, std::string_view b);

}  // namespace vusk::cli::diff
