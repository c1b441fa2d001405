#pragma once
// The point R = s·G − e·P of signature verification, P being the even-y
// lift of the verification key x-coordinate px. Two ways to compute it;
// both give no value when the lift does not exist or R is infinity.

#include <optional>

#include "secp.hpp"

namespace vusk::vsb3::detail {

// One multi-multiplication through the ECDSA public-key recovery entry
// point. Requires 0 < px < n and 0 < e < n, s < n.
std::optional<CompressedPoint> challenge_point_by_recovery(const Bytes32& s, const Bytes32& e,
                                                           const Bytes32& px);

// Separate multiplications; works for any px and any s, e below n.
std::optional<CompressedPoint> challenge_point_by_parts(const Bytes32& s, const Bytes32& e,
                                                        const Bytes32& px);

// Picks the faster way that applies.
std::optional<CompressedPoint> challenge_point(const Bytes32& s, const Bytes32& e,
                                               const Bytes32& px);

}  // namespace vusk::vsb3::detail
