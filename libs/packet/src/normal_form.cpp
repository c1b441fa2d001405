/*
 * Writes the normal form of Blob, Plex, Seal and Null packets into a string and computes their
 * hashes. A Blob is a mark line, length lines and data; a Plex is a mark line and header lines
 * around a Blob; a Seal is a mark line and seal lines around a Plex. A mark line whose hash covers
 * what follows it is first written with zeros and then overwritten in place once its digest is
 * known, so every offset taken before stays valid. The size functions count the same bytes the
 * append functions write.
 */
#include "vusk/packet/normal_form.hpp"

#include <algorithm>
#include <charconv>

#include "vusk/packet/layer_hashers.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/deferred_prefix_hasher.hpp"

namespace vusk::packet {
namespace {

// The decimal text of `n` in `digits`; returns its length.
std::size_t decimal(std::uint64_t n, char (&digits)[20]) {
  // Twenty chars hold the largest uint64, 18446744073709551615, so to_chars cannot run out of
  // room.
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  return static_cast<std::size_t>(end - digits);
}

void overwrite(std::string& out, std::size_t at, std::string_view text) {
  // Writes over existing bytes without resizing, so at plus text's size must lie within out.
  std::copy(text.begin(), text.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

// Appends `data` and hashes the copy: the data is read from the caller's
// memory once. (Copying and hashing in interleaved cache-sized blocks
// measured no faster.)
void append_hashed(std::string& out, std::string_view data, vsb3::Blake3Hasher& hasher) {
  const std::size_t at = out.size();
  out.append(data);
  hasher.update(std::string_view(out).substr(at));
}

}  // namespace

void append_mark_line(std::string& out, std::string_view hash) {
  out.append(kMark).append(": ").append(hash).push_back('\n');
}

std::string mark_line(std::string_view hash) {
  std::string line;
  line.reserve(kHashOffset + hash.size() + 1);
  append_mark_line(line, hash);
  return line;
}

std::size_t append_open_mark_line(std::string& out) {
  const std::size_t at = out.size();
  // The zero placeholder has the length of a real hash text, so later offsets stay fixed; the
  // returned position is what fill_mark_line takes.
  out.append(kMark).append(": ").append(vsb3::kTypedTextSize, '0').push_back('\n');
  return at;
}

std::string fill_mark_line(std::string& out, std::size_t at, char type, const Bytes32& digest) {
  std::string text = vsb3::t_b64a_h3_encode(type, digest);
  overwrite(out, at + kHashOffset, text);
  return text;
}

void append_header_line(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ").append(value).push_back('\n');
}

void append_length_lines(std::string& out, std::uint64_t data_size) {
  char digits[20];
  // For a size of 5 this appends the prefix, "5" and two LFs; the second LF is the blank line that
  // ends the head.
  out.append(kLengthPrefix).append(digits, decimal(data_size, digits)).append("\n\n");
}

std::string length_lines(std::uint64_t data_size) {
  std::string lines;
  append_length_lines(lines, data_size);
  return lines;
}

std::size_t length_lines_size(std::uint64_t data_size) {
  char digits[20];
  // The 2 counts the two LFs that append_length_lines writes.
  return kLengthPrefix.size() + decimal(data_size, digits) + 2;
}

void append_plex_field_lines(std::string& out, const PlexFields& fields) {
  append_header_line(out, kGroupName, fields.group);
  append_header_line(out, kAppName, fields.app);
  append_header_line(out, kLocationName, fields.location);
  append_header_line(out, kTaiName, fields.tai);
}

void append_plex_lines(std::string& out, const PlexFields& fields,
                       std::span<const HeaderPair> extra) {
  append_plex_field_lines(out, fields);
  // Extra headers follow the four fields in the caller's order, unsorted.
  for (const HeaderPair& header : extra) append_header_line(out, header.name, header.value);
}

std::size_t plex_lines_size(const PlexFields& fields, std::span<const HeaderPair> extra) {
  std::size_t size = header_line_size(kGroupName, fields.group) +
                     header_line_size(kAppName, fields.app) +
                     header_line_size(kLocationName, fields.location) +
                     header_line_size(kTaiName, fields.tai);
  for (const HeaderPair& header : extra) size += header_line_size(header.name, header.value);
  return size;
}

void append_seal_lines(std::string& out, std::string_view seal_by, std::string_view seal_sig) {
  out.append(kSealByPrefix).append(seal_by).push_back('\n');
  out.append(kSealSigPrefix).append(seal_sig).push_back('\n');
}

Bytes32 blob_digest(std::string_view data) {
  auto hasher = vsb3::Blake3Hasher::plain();
  // A Blob's digest covers its length lines and data but not its own mark line.
  hasher.update(length_lines(data.size())).update(data);
  return hasher.finalize();
}

std::string blob_hash_text(std::string_view data) {
  return vsb3::t_b64a_h3_encode('B', blob_digest(data));
}

std::size_t blob_size(std::uint64_t data_size) {
  return kMarkLineSize + length_lines_size(data_size) + static_cast<std::size_t>(data_size);
}

std::size_t plex_size(const PlexFields& fields, std::span<const HeaderPair> extra,
                      std::uint64_t data_size) {
  // A Plex's size is its mark line, its header lines and a whole Blob.
  return kMarkLineSize + plex_lines_size(fields, extra) + blob_size(data_size);
}

Bytes32 append_blob(std::string& out, std::string_view data) {
  // The length lines are written before hashing starts, so the hasher reads them from out after
  // the placeholder.
  const std::size_t at = append_open_mark_line(out);
  append_length_lines(out, data.size());
  auto hasher = vsb3::Blake3Hasher::plain();
  hasher.update(std::string_view(out).substr(at + kMarkLineSize));
  append_hashed(out, data, hasher);
  const Bytes32 digest = hasher.finalize();
  fill_mark_line(out, at, 'B', digest);
  return digest;
}

PlexDigests append_plex(std::string& out, const PlexFields& fields,
                        std::span<const HeaderPair> extra, std::string_view data) {
  // Only the Plex's mark line is a placeholder; the Blob's is written final because its digest is
  // computed first.
  const std::size_t plex_at = append_open_mark_line(out);
  append_plex_lines(out, fields, extra);
  // The Blob's digest is needed before the Plex's can take the data, so the
  // data is hashed twice but copied once.
  const Bytes32 blob = blob_digest(data);
  append_mark_line(out, vsb3::t_b64a_h3_encode('B', blob));
  append_length_lines(out, data.size());
  auto hasher = vsb3::Blake3Hasher::plain();
  // The Plex digest covers its field lines, the Blob's finished mark line, the length lines and
  // the data.
  hasher.update(std::string_view(out).substr(plex_at + kMarkLineSize));
  append_hashed(out, data, hasher);
  const Bytes32 plex = hasher.finalize();
  fill_mark_line(out, plex_at, 'P', plex);
  return {blob, plex};
}

std::size_t append_seal_head(std::string& out, std::string_view seal_by,
                             std::string_view seal_sig) {
  const std::size_t at = append_open_mark_line(out);
  append_seal_lines(out, seal_by, seal_sig);
  return at;
}

std::string append_seal(std::string& out, std::string_view seal_by, std::string_view seal_sig,
                        const PlexFields& fields, std::span<const HeaderPair> extra,
                        std::string_view data) {
  return append_seal(out, seal_by, seal_sig, fields, extra, data, nullptr);
}

namespace {

// A Seal's lines around `data`, the data itself appended after them when
// `copy` (hashed from the copy, while in cache), else hashed where it lies
// and left out; returns the Seal's hash text.
std::string write_seal(std::string& out, std::string_view seal_by, std::string_view seal_sig,
                       const PlexFields& fields, std::span<const HeaderPair> extra,
                       std::string_view data, SealDataHashers* started, bool copy) {
  // The three open mark lines nest Seal, Plex and Blob, and each layer's prefix runs from after
  // its own mark line to data_at.
  const std::size_t seal_at = append_open_mark_line(out);
  append_seal_lines(out, seal_by, seal_sig);
  const std::size_t plex_at = append_open_mark_line(out);
  append_plex_lines(out, fields, extra);
  const std::size_t blob_at = append_open_mark_line(out);
  append_length_lines(out, data.size());
  const std::size_t data_at = out.size();
  // Each layer hashes its own lines and then the same data; the lines'
  // lengths are fixed now, their inner hashes are not, so the data goes
  // first and each layer's prefix is given once the layer inside is done.
  SealDataHashers h{vsb3::DeferredPrefixHasher(data_at - blob_at - kMarkLineSize),
                    vsb3::DeferredPrefixHasher(data_at - plex_at - kMarkLineSize),
                    vsb3::DeferredPrefixHasher(data_at - seal_at - kMarkLineSize)};
  std::size_t from = 0;  // data bytes the hashers have taken
  // Hashers that were started elsewhere are taken over only when all three prefix lengths match
  // this layout and all three have taken the same count of bytes, no more than data holds;
  // otherwise hashing starts at byte 0.
  if (started != nullptr && started->blob.prefix_length() == h.blob.prefix_length() &&
      started->plex.prefix_length() == h.plex.prefix_length() &&
      started->seal.prefix_length() == h.seal.prefix_length() &&
      started->plex.data_length() == started->blob.data_length() &&
      started->seal.data_length() == started->blob.data_length() &&
      started->blob.data_length() <= data.size()) {
    h = std::move(*started);
    from = static_cast<std::size_t>(h.blob.data_length());
    // Bytes already hashed are still copied, so out holds all of the data.
    if (copy) out.append(data.substr(0, from));
  }
  const std::string_view rest = data.substr(from);
  // Below the threshold each 64 KiB piece is copied first and then given to all three hashers,
  // which read the copy.
  if (rest.size() < kParallelLayerHashMin) {
    constexpr std::size_t kPiece = std::size_t{64} << 10;
    for (std::size_t done = 0; done < rest.size(); done += kPiece) {
      std::string_view piece = rest.substr(done, kPiece);
      if (copy) {
        const std::size_t at = out.size();
        out.append(piece);
        piece = std::string_view(out).substr(at);
      }
      h.blob.update(piece);
      h.plex.update(piece);
      h.seal.update(piece);
    }
  } else {
    // Copied whole (or not at all), then hashed by the three layers side
    // by side.
    std::string_view hashed = rest;
    if (copy) {
      const std::size_t at = out.size();
      out.append(rest);
      hashed = std::string_view(out).substr(at);
    }
    // The Seal hasher, listed first, is the one update_layer_hashers keeps on this thread.
    vsb3::DeferredPrefixHasher* const layers[] = {&h.seal, &h.plex, &h.blob};
    update_layer_hashers(layers, hashed);
  }
  const auto prefix = [&](std::size_t at) {
    // Each prefix ends at data_at, so the slice stays inside out even when the data was not
    // copied.
    return std::string_view(out).substr(at + kMarkLineSize, data_at - at - kMarkLineSize);
  };
  // A prefix of the length each hasher was made for always finalizes.
  fill_mark_line(out, blob_at, 'B', *h.blob.finalize(prefix(blob_at)));
  fill_mark_line(out, plex_at, 'P', *h.plex.finalize(prefix(plex_at)));
  return fill_mark_line(out, seal_at, 'S', *h.seal.finalize(prefix(seal_at)));
}

}  // namespace

std::string append_seal(std::string& out, std::string_view seal_by, std::string_view seal_sig,
                        const PlexFields& fields, std::span<const HeaderPair> extra,
                        std::string_view data, SealDataHashers* started) {
  return write_seal(out, seal_by, seal_sig, fields, extra, data, started, true);
}

std::string append_seal_before_data(std::string& out, std::string_view seal_by,
                                    std::string_view seal_sig, const PlexFields& fields,
                                    std::span<const HeaderPair> extra, std::string_view data) {
  // The data is hashed but not copied, so out ends at the blank line and the data must follow it
  // to match the hash.
  return write_seal(out, seal_by, seal_sig, fields, extra, data, nullptr, false);
}

std::size_t seal_before_data_size(std::string_view seal_by, std::string_view seal_sig,
                                  const PlexFields& fields, std::span<const HeaderPair> extra,
                                  std::uint64_t data_size) {
  // plex_size counts the data once, and subtracting it leaves only the head.
  return kMarkLineSize + header_line_size(kSealByName, seal_by) +
         header_line_size(kSealSigName, seal_sig) + plex_size(fields, extra, data_size) -
         static_cast<std::size_t>(data_size);
}

void set_seal_texts(std::string& out, std::size_t at, std::string_view seal_by,
                    std::string_view seal_sig) {
  // Overwrites the seal texts in place, so they must have the lengths already written; the +1
  // skips the LF after Seal-By.
  const std::size_t by_at = at + kMarkLineSize + kSealByPrefix.size();
  overwrite(out, by_at, seal_by);
  overwrite(out, by_at + seal_by.size() + 1 + kSealSigPrefix.size(), seal_sig);
}

std::string finish_outer_mark_line(std::string& out, std::size_t at, char type) {
  // Hashes everything in out after the mark line at at, so the packet must be complete before this
  // call.
  return fill_mark_line(out, at, type,
                        vsb3::blake3_hash(std::string_view(out).substr(at + kMarkLineSize)));
}

void append_null(std::string& out, std::span<const HeaderPair> headers, std::string_view data) {
  // A Null's mark line holds kNullHash, not a digest of its contents, so nothing is filled in
  // later.
  append_mark_line(out, kNullHash);
  for (const HeaderPair& header : headers) append_header_line(out, header.name, header.value);
  append_length_lines(out, data.size());
  out.append(data);
}

}  // namespace vusk::packet
