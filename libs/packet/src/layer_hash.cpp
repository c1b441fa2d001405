#include "vusk/packet/layer_hash.hpp"

#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::packet {
namespace {

// Everything of a Plex after its mark line. The lines before the data are
// small and written by the normal-form module into `lines`; the data is fed
// on its own, never copied.
void feed_plex_body(vsb3::Blake3Hasher& hasher, std::string& lines, const PlexFields& fields,
                    std::span<const HeaderPair> headers, std::string_view blob_hash,
                    std::string_view data) {
  append_plex_lines(lines, fields, headers);
  append_mark_line(lines, blob_hash);
  append_length_lines(lines, data.size());
  hasher.update(std::string_view(lines));
  hasher.update(data);
}

}  // namespace

std::string calculate_plex_hash(const PlexFields& fields, std::span<const HeaderPair> headers,
                                std::string_view blob_hash, std::string_view data) {
  auto hasher = vsb3::Blake3Hasher::plain();
  std::string lines;
  feed_plex_body(hasher, lines, fields, headers, blob_hash, data);
  return vsb3::t_b64a_h3_encode('P', hasher.finalize());
}

std::string calculate_seal_hash(std::string_view seal_by, std::string_view seal_sig,
                                std::string_view plex_hash, const PlexFields& fields,
                                std::span<const HeaderPair> headers, std::string_view blob_hash,
                                std::string_view data) {
  auto hasher = vsb3::Blake3Hasher::plain();
  std::string lines;
  append_seal_lines(lines, seal_by, seal_sig);
  append_mark_line(lines, plex_hash);
  feed_plex_body(hasher, lines, fields, headers, blob_hash, data);
  return vsb3::t_b64a_h3_encode('S', hasher.finalize());
}

}  // namespace vusk::packet
