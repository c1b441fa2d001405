#pragma once
// Shared pieces of the segment tests: a signing key and a store of chunk
// packets with the fetch function the chunk loader takes.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vusk/common/fail.hpp"
#include "vusk/packet/read.hpp"
#include "vusk/segment/chunk_build.hpp"
#include "vusk/segment/chunk_loader.hpp"
#include "vusk/vsb3/blake3.hpp"
#include "vusk/vsb3/typed_text.hpp"

namespace vusk::segment::testing {

inline const std::string kTai = "1700000037:000000001";

// A fixed, valid signing key text.
inline std::string signing_key() {
  return vsb3::t_b64a_h3_encode('&', vsb3::blake3_hash(std::string_view("segment test key")));
}

// The "B." text of BLAKE3 over `content` alone.
inline std::string content_hash(std::string_view content) {
  return vsb3::t_b64a_h3_encode('B', vsb3::blake3_hash(content));
}

// Chunk packets by the hash a Chunk+Link names: wrappers by their Blob's
// hash (fetching gives the Blob's data), manifests by their own hash
// (fetching gives the whole packet). Records every fetch in order.
class ChunkStore {
 public:
  void add_wrappers(const std::vector<FlatChunkPacket>& chunks) {
    for (const FlatChunkPacket& chunk : chunks) {
      blobs_[chunk.blob_hash] =
          std::string(packet::read_packet_view(chunk.packet).value().data());
    }
  }
  // Adds a manifest packet; returns its hash text.
  std::string add_manifest(std::string packet_bytes) {
    std::string hash(packet::Packet::from_trusted_view(packet_bytes).pkt_hash());
    manifests_[hash] = std::move(packet_bytes);
    return hash;
  }
  void set_blob(const std::string& hash, std::string bytes) { blobs_[hash] = std::move(bytes); }

  ChunkFetch fetch() {
    return [this](std::string_view hash) -> Result<std::string> {
      fetched_.emplace_back(hash);
      const std::string key(hash);
      if (auto blob = blobs_.find(key); blob != blobs_.end()) return blob->second;
      if (auto manifest = manifests_.find(key); manifest != manifests_.end()) {
        return manifest->second;
      }
      return fail("not stored: {}", hash);
    };
  }
  const std::vector<std::string>& fetched() const { return fetched_; }

 private:
  std::map<std::string, std::string> blobs_;
  std::map<std::string, std::string> manifests_;
  std::vector<std::string> fetched_;
};

}  // namespace vusk::segment::testing
