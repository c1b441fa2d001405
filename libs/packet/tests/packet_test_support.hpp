#pragma once
// Hand-made packets for the packet tests: correct hashes over whatever
// bytes a test wants, so that a broken packet fails at the step it aims at.

#include <string>
#include <string_view>
#include <vector>

#include "vusk/packet/build.hpp"
#include "vusk/packet/hash.hpp"
#include "vusk/packet/marks.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::packet::testing {

inline const std::string kM(kMark);
inline const std::string kTai = "1700000037:000000001";
inline const std::string kCoordinateLines =
    "Group: g\nApp: a\nLocation: l\nTAI: 1700000037:000000001\n";

// A fixed, valid signing key text.
inline std::string test_signing_key() {
  return vsb3::t_b64a_h3_encode('&', vsb3::blake3_hash(std::string_view("packet test key")));
}

// The mark line of `type` over `body`, then `body`.
inline std::string with_mark(char type, std::string_view body) {
  const std::string_view pieces[] = {body};
  return kM + ": " + calculate_hash(type, pieces) + "\n" + std::string(body);
}

// A Blob whose length line reads `length` (however written) over `data`.
inline std::string blob_with_length(std::string_view length, std::string_view data) {
  return with_mark('B', "Data-Length: " + std::string(length) + "\n\n" + std::string(data));
}

inline std::string blob(std::string_view data) { return create_blob(data).value(); }

// A Plex of the given header lines (each ending in LF) over `data`.
inline std::string plex_with_lines(std::string_view lines, std::string_view data) {
  return with_mark('P', std::string(lines) + blob(data));
}

// A Seal of the given header lines (each ending in LF) over a whole Plex.
inline std::string seal_with_lines(std::string_view lines, std::string_view plex) {
  return with_mark('S', std::string(lines) + std::string(plex));
}

inline std::string seal(std::string_view data, std::vector<HeaderPair> headers = {}) {
  return create_seal(test_signing_key(), "g", "a", "l", kTai, headers, data).value();
}

// The Seal-By and Seal-Sig lines of a Seal built by create_seal.
inline std::string seal_lines_of(std::string_view seal_bytes) {
  const std::size_t start = seal_bytes.find('\n') + 1;
  const std::size_t plex = seal_bytes.find("\n" + kM + ":") + 1;
  return std::string(seal_bytes.substr(start, plex - start));
}

}  // namespace vusk::packet::testing
