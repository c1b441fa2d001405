#pragma once
// FilesystemRepository: the Repository kept as a directory tree (the
// daemon's default backend). Every packet layer is stored once under its
// hash in thin form; versions are indexed by empty marker files under
// index/<group>/<app>/<location>/|/..., and the newest version of each
// location by "tip" links that reads repair. Thin files are written once
// through a temporary file and a rename, markers are created idempotently;
// nothing in the tree is ever half written.
//
// Opening (new_with_phc), in order: the tree, the empty Blob, the bootstrap
// of a repository without a ring0 key, the access configuration (whatever
// it reports, the opening goes on), the event loops, then the name and
// PHC. The access configuration, name and PHC follow every stored or
// detached version at an administrative coordinate.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/repository/file_ops.hpp"
#include "vusk/vuskd/repository/loop_executor.hpp"
#include "vusk/vuskd/repository/repository_core.hpp"

namespace vusk::packet {
class Packet;
}

namespace vusk::vuskd::repository {

namespace tip_links {
class TipLinks;
}

struct FilesystemOptions : RepositoryOptions {
  // The calls that change the tree; the system's when empty.
  std::shared_ptr<FileOps> file_ops;
};

class FilesystemRepository final : public RepositoryCore {
 public:
  // Opens (creating when needed) the repository at `root`; the stream
  // relay and the event loops run on `executor`. Fails when the tree cannot
  // be made, the empty Blob stored or the bootstrap completed.
  static Result<std::shared_ptr<FilesystemRepository>> new_with_phc(
      std::string root, FilesystemOptions options, const LoopExecutor& executor);
  ~FilesystemRepository() override;

  const std::string& root() const { return root_; }
  std::string_view backend_name() override { return "filesystem"; }

  Result<std::optional<Resolved>> resolve_get_location(const packet::URC& urc) override;
  Result<std::string> reconstruct_full_packet(std::string_view hash) override;
  // Of the ring0 key directories, the key whose earliest TAI directory
  // holding a marker is smallest.
  std::optional<std::string> get_ring0_oldest_key() override;
  bool is_ring0_key(std::string_view verification_key) override;

  Result<void> store(std::string_view packet_bytes, const acl::Identity& identity) override;
  Result<std::vector<std::string>> tips(const packet::URC& urc,
                                        const acl::Identity& identity) override;
  Result<void> detach(std::string_view hash, const acl::Identity& identity) override;

 private:
  FilesystemRepository(std::string root, FilesystemOptions options,
                       const LoopExecutor& executor);

  Result<void> auto_bootstrap_host_key();
  Result<void> store_layers(const packet::Packet& packet, const std::string& vcoord);
  Result<void> detach_indexed(std::string_view hash, const std::string& vcoord);
  Result<std::vector<std::string>> list_entries(const packet::URC& urc) override;
  Result<std::string> read_packet(const packet::URC& urc, const VersionCheck& check) override;
  Result<PacketBody> read_packet_body(const packet::URC& urc, const VersionCheck& check) override;

  std::string root_;
  std::string hash_dir_;
  std::string ref_dir_;
  std::string index_dir_;
  std::string detach_dir_;
  std::string tmp_dir_;
  FilesystemOptions options_;
  FileOps& ops_;
  std::unique_ptr<tip_links::TipLinks> tips_;
  std::unique_ptr<class DirFlusher> flusher_;  // directory flushes shared by concurrent stores
  std::unique_ptr<class ThinDirs> thin_dirs_;  // thin-file directories known on the device
  std::unique_ptr<class FreshDirs> fresh_dirs_;  // directories made by stores not yet flushed
};

}  // namespace vusk::vuskd::repository
