/*
 * Implements VuskTree on top of fsmodel::Tree for one connection. FsmodelTree owns the
 * connection's HandleTable, rooted at the configured root. Each change call first turns its handle
 * into a path through that table, failing Stale when the handle is unknown, and then calls the
 * model by path. Model errors are turned into TreeErrc values by from_model, and convert applies
 * that mapping to whole results. Model settings are fixed in settings_of, and lost home
 * connections are logged through on_reconnect.
 */
#include "vusk/nfs/fsmodel_tree.hpp"

#include "vusk/common/fail.hpp"
#include "vusk/common/log.hpp"
#include "vusk/fsmodel/client_home.hpp"
#include "vusk/fsmodel/paths.hpp"
#include "vusk/fsmodel/tree.hpp"
#include "vusk/packet/tai.hpp"
#include "vusk/vuskd/repository/repository.hpp"

namespace vusk::nfs {

namespace {

// Each model kind maps to the TreeErrc of the same name. Other is split by its class. Any value
// not matched here falls through to Io. Exists is never produced here; create_file raises it
// itself.
TreeError from_model(const fsmodel::TreeError& e) {
  using Kind = fsmodel::TreeError::Kind;
  switch (e.kind()) {
    case Kind::Stale: return {TreeErrc::Stale, e.to_string()};
    case Kind::NotDir: return {TreeErrc::NotDir, e.to_string()};
    case Kind::NotFound: return {TreeErrc::NotFound, e.to_string()};
    case Kind::ReadOnly: return {TreeErrc::ReadOnly, e.to_string()};
    case Kind::TooLarge: return {TreeErrc::TooLarge, e.to_string()};
    case Kind::Invalid: return {TreeErrc::Invalid, e.to_string()};
    case Kind::Other:
      switch (e.other_class()) {
        case fsmodel::TreeError::OtherClass::NotFound: return {TreeErrc::NotFound, e.to_string()};
        case fsmodel::TreeError::OtherClass::Forbidden: return {TreeErrc::Forbidden, e.to_string()};
        case fsmodel::TreeError::OtherClass::Io: return {TreeErrc::Io, e.to_string()};
      }
  }
  return {TreeErrc::Io, e.to_string()};
}

// Moves the value out on success. On failure it only translates the error.
template <class T>
TreeResult<T> convert(fsmodel::TreeResult<T>&& r) {
  if (!r) return Unexpected(from_model(r.error()));
  return std::move(*r);
}

TreeResult<void> convert(fsmodel::TreeResult<void>&& r) {
  if (!r) return Unexpected(from_model(r.error()));
  return {};
}

NfsTime nfs_time(const fsmodel::UnixTime& t) {
  return {static_cast<std::uint32_t>(t.seconds), t.nanos};  // low 32 bits of the seconds
}

class FsmodelTree final : public VuskTree {
 public:
  // handles_ is declared before tree_, so the table and its root entry exist before the model is
  // built. on_reconnect is handed to the model as its reconnect callback.
  FsmodelTree(const ConnectionConfig& s, std::shared_ptr<fsmodel::HomeConnector> home)
      : handles_(s.root), rw_(s.rw), tree_(s.repository, settings_of(s), std::move(home), on_reconnect) {}

  HandleTable& handles() override { return handles_; }
  bool writable() const override { return rw_; }

  // The three times all come from the model's mtime, and used equals size. The fileid is the one
  // the caller passes in, not one taken from the model.
  TreeResult<Fattr3> get_attrs(std::string_view path, bool is_dir, std::uint64_t fileid) override {
    auto v = tree_.attr_values(path, is_dir);
    if (!v) return Unexpected(from_model(v.error()));
    Fattr3 a;
    a.type = is_dir ? kTypeDir : kTypeReg;
    a.mode = v->mode;
    a.nlink = v->nlink;
    a.uid = v->uid;
    a.gid = v->gid;
    a.size = a.used = v->size;
    a.fileid = fileid;
    a.atime = a.mtime = a.ctime = nfs_time(v->mtime);
    return a;
  }

  // The table's direct children of `path` are passed to the model as already-known entries. Their
  // names are relative to the directory: with prefix "//a/", the path "//a/x" becomes the name
  // "x".
  TreeResult<std::vector<DirEntry>> list_dir(std::string_view path) override {
    std::string prefix(path);
    if (!prefix.ends_with('/')) prefix.push_back('/');
    std::vector<fsmodel::DirEntry> known;
    for (HandleEntry& e : handles_.children_of(path))
      known.push_back({e.path.substr(prefix.size()), std::move(e.path), e.is_dir});
    auto listed = tree_.list_dir(path, known);
    if (!listed) return Unexpected(from_model(listed.error()));
    std::vector<DirEntry> out;
    out.reserve(listed->size());
    for (auto& e : *listed) out.push_back({std::move(e.name), std::move(e.path), e.is_dir});
    return out;
  }

  // The handle is not used here. The read goes by path only.
  TreeResult<std::string> read_file(const Handle&, std::string_view path, std::uint64_t offset,
                                    std::uint32_t count) override {
    return convert(tree_.read_file(path, offset, count));
  }

  TreeResult<void> resize_file(const Handle& handle, std::uint64_t size) override {
    auto path = path_of(handle);
    if (!path) return Unexpected(path.error());
    return convert(tree_.resize_file(*path, size));
  }

  TreeResult<void> set_attrs(const Handle& handle, const AttrChange& change) override {
    auto path = path_of(handle);
    if (!path) return Unexpected(path.error());
    std::optional<std::string> tai;
    if (change.mtime) tai = packet::Tai::from_unix(change.mtime->seconds, change.mtime->nseconds);
    return convert(tree_.set_attrs(*path, change.mode, change.uid, change.gid, std::move(tai)));
  }

  // On success the reported count is always the full length of `data`.
  TreeResult<std::uint32_t> write_file(const Handle& handle, std::uint64_t offset,
                                       std::string_view data) override {
    auto path = path_of(handle);
    if (!path) return Unexpected(path.error());
    if (auto done = tree_.write_file(*path, offset, data); !done)
      return Unexpected(from_model(done.error()));
    return static_cast<std::uint32_t>(data.size());
  }

  TreeResult<void> check_new_path(std::string_view path) const override {
    if (auto valid = fsmodel::check_new_path(path); !valid) {
      return tree_fail(TreeErrc::Invalid, valid.error().message());
    }
    return {};
  }

  TreeResult<Handle> create_file(std::string_view dir, std::string_view name,
                                 CreateMode mode) override {
    // Before the existence test: a "|" name would look up another coordinate.
    if (auto valid = check_new_path(child_path(dir, name)); !valid) return Unexpected(valid.error());
    if (mode != CreateMode::Unchecked) {
      const std::string path = child_path(dir, name);
      // An open write buffer for the path counts as existing even if nothing is stored yet.
      if (tree_.buffers().find(path) != nullptr) return tree_fail(TreeErrc::Exists);
      auto stored = tree_.file_info(path);
      if (stored) return tree_fail(TreeErrc::Exists);
      // Only a NotFound from the stored lookup lets creation go on. Any other lookup failure is
      // returned unchanged.
      const TreeError e = from_model(stored.error());
      if (e.code != TreeErrc::NotFound) return Unexpected(e);
    }
    auto created = tree_.create_file(dir, name);
    if (!created) return Unexpected(from_model(created.error()));
    // insert replaces any entry already held under this handle and registers the new path as a
    // file.
    return handles_.insert(*created, false);
  }

  TreeResult<void> remove_file(std::string_view path) override {
    // The handle is dropped only after the model succeeds, and only the file handle for the path,
    // never a directory handle.
    if (auto done = tree_.remove_file(path); !done) return Unexpected(from_model(done.error()));
    handles_.remove(path, false);
    return {};
  }

  TreeResult<void> commit_file(const Handle& handle) override {
    auto path = path_of(handle);
    if (!path) return Unexpected(path.error());
    return convert(tree_.commit_file(*path));
  }

 private:
  // Maps the connection config onto model settings. The write-reply check accepts only a Lines
  // reply and otherwise fails with the request's command word and the reply's debug text.
  static fsmodel::TreeSettings settings_of(const ConnectionConfig& s) {
    fsmodel::TreeSettings t;
    t.rw = s.rw;
    t.seal_with = s.seal_with;
    t.allow_nested_manifests = s.allow_nested;
    t.read_from_home = false;
    t.buffer_time_now = false;
    t.shared_budget = s.buffer_budget;
    t.non_packet_get_message = "expected packet response, got {}";
    t.check_write_reply = [](const fsmodel::HomeRequest& request,
                             const fsmodel::HomeReply& reply) -> Result<void> {
      if (reply.kind == fsmodel::HomeReply::Kind::Lines) return {};
      return fail("expected {} lines response, got {}", request.command_word(), reply.debug);
    };
    return t;
  }

  // Logs at debug level only. Add requests are named remote_add and every other command
  // remote_store. The logger is created once, on first use.
  static void on_reconnect(const fsmodel::HomeRequest& request, const Error& error) {
    static const auto log = vusk::log::get("vusk_nfs::tree");
    const bool add = request.command == fsmodel::HomeRequest::Command::Add;
    vusk::log::debug(*log, "{}: connection lost, reconnecting: {}", add ? "remote_add" : "remote_store",
                     error.message());
  }

  // lookup returns its own copy of the entry, so the path can be moved out.
  TreeResult<std::string> path_of(const Handle& handle) {
    auto entry = handles_.lookup(handle);
    if (!entry) return tree_fail(TreeErrc::Stale);
    return std::move(entry->path);
  }

  HandleTable handles_;
  bool rw_;
  fsmodel::Tree tree_;
};

}  // namespace

std::unique_ptr<VuskTree> make_fsmodel_tree(const ConnectionConfig& settings,
                                        std::shared_ptr<fsmodel::HomeConnector> home) {
  return std::make_unique<FsmodelTree>(settings, std::move(home));
}

// Uses the connector stored in the config itself.
std::unique_ptr<VuskTree> make_fsmodel_tree(const ConnectionConfig& settings) {
  return make_fsmodel_tree(settings, settings.home_connector);
}

}  // namespace vusk::nfs
