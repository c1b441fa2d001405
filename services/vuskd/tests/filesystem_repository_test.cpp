// The filesystem backend as its tree shows it: what opening writes, what
// reopening leaves alone, and the settings a new repository records.

#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "recording_events.hpp"
#include "vusk/testsupport/temp_dir.hpp"
#include "test_keys.hpp"
#include "test_loops.hpp"
#include "vusk/packet/build.hpp"
#include "vusk/common/log.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/vuskd/repository/filesystem_repository.hpp"
#include "vusk/vuskd/repository/keys.hpp"

namespace vusk::vuskd::repository {
namespace {

using testing::RecordingEvents;
using vusk::testsupport::TempDir;

// Every entry below `root`: relative path -> (type letter, size or link text).
std::map<std::string, std::string> tree_of(const std::string& root) {
  // nftw takes a plain function pointer, so the captureless callback below reaches the result map
  // and the root through these statics; two walks must not run at the same time.
  static std::map<std::string, std::string>* out;
  static std::string base;
  std::map<std::string, std::string> result;
  out = &result;
  base = root;
  // FTW_PHYS reports a symbolic link as a link instead of following it, so the link's own text is
  // recorded; 16 limits how many directories nftw keeps open at once.
  nftw(
      root.c_str(),
      [](const char* p, const struct stat* st, int, struct FTW*) {
        // Stripping the root maps the root itself to "" and every other entry to a path starting
        // with "/", such as "/hash/S/…".
        std::string rel = std::string(p).substr(base.size());
        if (S_ISLNK(st->st_mode)) {
          char buf[512];
          // readlink writes no terminating NUL, so the text is cut to the returned length; a
          // failure (n < 0) records an empty text.
          const ssize_t n = readlink(p, buf, sizeof buf);
          (*out)[rel] = "L " + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        } else if (S_ISDIR(st->st_mode)) {
          (*out)[rel] = "D";
        } else {
          (*out)[rel] = "F " + std::to_string(st->st_size) + " " +
                        std::to_string(st->st_mtim.tv_nsec) + std::to_string(st->st_mtim.tv_sec);
        }
        // Returning 0 keeps the walk going; a nonzero value would stop nftw at this entry.
        return 0;
      },
      16, FTW_PHYS);
  // File entries carry size and modification time, so two walks compare equal only if no file was
  // rewritten, every link keeps its text and the same directories exist.
  return result;
}

// Collects, in the map's sorted order, the paths that start with prefix and whose entry has the
// given type letter ('F' file, 'D' directory, 'L' link).
std::vector<std::string> with_prefix(const std::map<std::string, std::string>& tree,
                                     std::string_view prefix, char type) {
  std::vector<std::string> out;
  for (const auto& [path, what] : tree) {
    if (path.compare(0, prefix.size(), prefix) == 0 && what[0] == type) out.push_back(path);
  }
  return out;
}

// Opens the repository at root, bootstrapping it if the directory is empty; with no phc the
// options leave it unset, and the first test shows what the repository stores then.
Result<std::shared_ptr<FilesystemRepository>> open(const std::string& root,
                                                   std::optional<std::string> phc = {}) {
  FilesystemOptions options;
  options.phc = std::move(phc);
  // Static, so the executor outlives every repository opened through this helper.
  static testing::TestLoops loops;  // never run: relay and loops wait unstarted
  return FilesystemRepository::new_with_phc(root, std::move(options), loops.executor());
}

TEST(FilesystemOpen, EmptyDirectoryBootstrapsFiveSeals) {
  TempDir dir;
  std::ostringstream log_text;
  // While opening, bootstrap messages at info level go into log_text; right after, the sink
  // returns to stderr at level off, so later code logs nothing.
  vusk::log::install(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text),
                     "vuskd::repository::bootstrap=info");
  auto repo = open(dir.path());
  vusk::log::install(std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr), "off");
  ASSERT_TRUE(repo) << repo.error().full();

  const auto tree = tree_of(dir.path());
  const auto hashes = with_prefix(tree, "/hash/", 'F');
  // Eleven hash files: one zero-length Blob file (checked below), five Plex files and five Seal
  // files; 1 + 5 + 5 = 11.
  ASSERT_EQ(hashes.size(), 11u);
  // Comparing only the prefix "F 0 " checks the size and ignores the modification time that
  // follows.
  EXPECT_EQ(tree.at("/hash/B/sv/yLzSM7ffc91i~XDbkMnuOsdjsw_6GrXpTSckqHlpO.H3").substr(0, 4), "F 0 ");
  EXPECT_EQ(with_prefix(tree, "/hash/P/", 'F').size(), 5u);
  const auto seals = with_prefix(tree, "/hash/S/", 'F');
  ASSERT_EQ(seals.size(), 5u);
  // Every Seal file is 265 bytes; the prefix again leaves out the modification time.
  for (const auto& s : seals) EXPECT_EQ(tree.at(s).substr(0, 6), "F 265 ") << s;
  EXPECT_EQ(with_prefix(tree, "/ref/P/", 'F').size(), 5u);
  EXPECT_TRUE(with_prefix(tree, "/ref/B/", 'F').empty());

  // Five Seal markers, all by one key, their TAIs rising in table order.
  std::vector<std::pair<std::string, std::string>> markers;  // (TAI, location)
  std::set<std::string> signers;
  // Marker paths look like /index/repo/admin/<location>/|/seal/<key>/<TAI>…; "/index/repo/admin/"
  // is 18 characters and "/|/seal/" is 8, so the key is the next 48 characters, then a slash, then
  // a 20-character TAI such as 1700000000:000000000.
  for (const auto& path : with_prefix(tree, "/index/repo/admin/", 'F')) {
    const auto at = path.find("/|/seal/");
    if (at == std::string::npos) continue;
    const std::string rest = path.substr(at + 8);
    signers.insert(rest.substr(0, 48));
    markers.emplace_back(rest.substr(49, 20), path.substr(18, at - 18));
  }
  // The TAIs are compared as 20-character strings of equal width, so sorting the pairs puts the
  // markers in time order.
  std::sort(markers.begin(), markers.end());
  ASSERT_EQ(markers.size(), 5u);
  EXPECT_EQ(signers.size(), 1u);
  const std::vector<std::string> order = {"ring1/ring0/keys", "ring1/ring0/setup", "identity",
                                          "ring1/anyone/setup", "ring1/guest/setup"};
  // The first test writes this expected order out in the table above: ring0 keys, ring0 setup,
  // identity, anyone setup, guest setup.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(markers[i].second, order[i]);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_LT(markers[i - 1].first, markers[i].first);

  const std::string key = *signers.begin();
  std::string info_lines;
  std::istringstream lines(log_text.str());
  constexpr std::string_view kTag = "[vuskd::repository::bootstrap] [info] ";
  // Each line is kept only if it carries the bootstrap info tag, and everything up to the tag is
  // dropped, so timestamps and other loggers do not affect the comparison.
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(kTag);
    if (at != std::string::npos) info_lines += "info " + line.substr(at + kTag.size()) + "\n";
  }
  EXPECT_EQ(info_lines,
            "info No repo keys found. Auto-generating default repo key...\n"
            "info Generated repo key: " + key + "\n"
            "info Setting up default anyone ring1...\n"
            "info Anyone ring1 configured with default rules\n"
            "info Setting up default guest ring1...\n"
            "info Guest ring1 configured\n");
  // This PHC value is what was stored when open received no PHC.
  EXPECT_EQ(*(*repo)->get_repo_name(), "localhost");
  ASSERT_TRUE((*repo)->get_repo_phc());
  EXPECT_EQ(*(*repo)->get_repo_phc(), "$argon2id$v=19$m=12288,t=3,p=1$");
  EXPECT_EQ((*repo)->get_ring0_oldest_key(), key);
  auto pair = keys::ring0_default_keypair(**repo);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->verification_key, key);
  EXPECT_TRUE((*repo)->get_ring1_config("anyone"));
  // After bootstrap, both the anyone ring1 and ring0 have a configuration.
  EXPECT_TRUE((*repo)->get_ring1_config("ring0"));

  // Files and directories are the owner's alone.
  struct stat st {};
  ASSERT_EQ(stat((dir.path() + seals[0]).c_str(), &st), 0);
  // Masking with 0777 drops the file-type bits and compares only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir.path() + "/index").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Dropping the last reference closes the first repository before the same directory is opened
  // again.
  repo->reset();
  auto again = open(dir.path());
  ASSERT_TRUE(again) << again.error().full();
  // The trees are equal with modification times included, so reopening wrote, rewrote or linked
  // nothing, and the ring0 key is still the one bootstrap made.
  EXPECT_EQ(tree_of(dir.path()), tree);
  EXPECT_EQ((*again)->get_ring0_oldest_key(), key);
}

TEST(FilesystemOpen, PhcIsStoredInNormalForm) {
  TempDir dir;
  // Parameters given in the order p, m, t are stored in the order m, t, p.
  auto repo = open(dir.path(), "$argon2id$v=19$p=1,m=8192,t=2$");
  ASSERT_TRUE(repo) << repo.error().full();
  EXPECT_EQ(*(*repo)->get_repo_phc(), "$argon2id$v=19$m=8192,t=2,p=1$");
}

TEST(FilesystemOpen, BadPhcStoresNothingAndACorrectedStartBootstraps) {
  TempDir dir;
  auto repo = open(dir.path(), "$argon2id$v=19$m=8192,t=2$");
  ASSERT_FALSE(repo);
  // The rejected open wrote no index file and left one hash file; a later open with a complete PHC
  // bootstraps the same directory.
  EXPECT_EQ(repo.error().message(), "PHC missing p parameter");
  EXPECT_TRUE(with_prefix(tree_of(dir.path()), "/index/", 'F').empty());
  EXPECT_EQ(with_prefix(tree_of(dir.path()), "/hash/", 'F').size(), 1u);
  auto fixed = open(dir.path(), "$argon2id$v=19$m=8192,t=2,p=1$");
  ASSERT_TRUE(fixed) << fixed.error().full();
  EXPECT_TRUE((*fixed)->get_ring0_oldest_key());
}

// A writer killed mid-store leaves its temporary files and links in .tmp;
// the next open removes them, whichever process (or earlier process with
// this one's pid) made them and whatever their form.
TEST(FilesystemOpen, OpeningRemovesTemporariesLeftByAKilledWriter) {
  TempDir dir;
  // The first open bootstraps the repository, so the files below are planted in the .tmp of an
  // existing repository.
  ASSERT_TRUE(open(dir.path(), "$argon2id$v=19$m=8,t=1,p=1$"));
  const std::string tmp = dir.path() + "/.tmp";
  // The names take several forms: three are dot-separated numbers, one of them carrying this
  // process's pid, and one has a space and no dots; of the two links below, one points into a Plex
  // path and one dangles.
  const std::string files[] = {"999999999.1.0", fmt::format("{}.1.3", getpid()),
                               "4242.1700000000123456789.2", "half written"};
  for (const std::string& name : files) dir.write_file(".tmp/" + name, "partial");
  ASSERT_EQ(symlink("plex/1700000001:000000000/x", (tmp + "/4242.link.7").c_str()), 0);
  ASSERT_EQ(symlink("dangling", (tmp + "/999999999.5.8").c_str()), 0);

  auto reopened = open(dir.path(), "$argon2id$v=19$m=8,t=1,p=1$");
  ASSERT_TRUE(reopened) << reopened.error().full();
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
}

}  // namespace
}  // namespace vusk::vuskd::repository

namespace vusk::vuskd::repository {
namespace {

// The low m and t keep any Argon2 work done with this PHC short in every fixture test.
constexpr std::string_view kCheapPhc = "$argon2id$v=19$m=8,t=1,p=1$";

std::string tai_at(std::uint64_t seconds, std::uint32_t nanos = 0) {
  // Gives seconds, a colon and the nanoseconds padded to nine digits: tai_at(1700000001) is
  // "1700000001:000000000".
  return fmt::format("{}:{:09}", seconds, nanos);
}

std::optional<std::string> link_text(const std::string& path) {
  char buf[1024];
  // readlink adds no terminating NUL, so the returned length sets the text; nullopt means there is
  // no link at that path.
  const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file in binary mode; a missing file gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A repository in a temporary directory, written to as the internal identity.
class FsRepo : public ::testing::Test {
 protected:
  // If the open fails, the fatal assertion ends the test before its body runs, and repo_ stays
  // null.
  void SetUp() override {
    auto r = open(dir_.path(), std::string(kCheapPhc));
    ASSERT_TRUE(r) << r.error().full();
    repo_ = std::move(*r);
  }
  std::string path(std::string_view rel) const { return dir_.path() + "/" + std::string(rel); }
  // Resolves paths inside location "l" of user "u" and app "a", the location the fixture's packets
  // use by default.
  std::string loc(std::string_view rel) const { return path("index/u/a/l/" + std::string(rel)); }

  // Builds a Plex at u/a/<location> with no extra fields and a TAI of whole seconds.
  std::string plex(std::uint64_t seconds, std::string_view data, std::string_view location = "l") {
    auto bytes = packet::create_plex("u", "a", location, tai_at(seconds), {}, data);
    EXPECT_TRUE(bytes);
    return *bytes;
  }
  std::string seal(const testing::TestSigner& by, std::uint64_t seconds, std::string_view data) {
    // Signs with by's signing key, always at u/a/l.
    auto bytes = packet::create_seal(by.signing_key, "u", "a", "l", tai_at(seconds), {}, data);
    EXPECT_TRUE(bytes);
    return *bytes;
  }
  static std::string hash_of(std::string_view bytes) {
    return std::string(packet::Packet::from_trusted_view(bytes).pkt_hash());
  }
  void put(const std::string& bytes) {
    auto done = repo_->store(bytes, acl::Identity());
    ASSERT_TRUE(done) << done.error().full();
  }
  Result<std::string> get(std::string urc) {
    // URC text that does not parse returns its parse error without reaching the repository.
    VUSK_ASSIGN_OR_RETURN(auto u, packet::URC::parse(std::move(urc)));
    return repo_->get(u, acl::Identity());
  }

  TempDir dir_;
  std::shared_ptr<FilesystemRepository> repo_;
};

TEST_F(FsRepo, BlobFileHoldsItsDataAlone) {
  const std::string p = plex(1700000001, "hello");
  put(p);
  // A Blob of the same data has the hash under which the Plex's data layer was stored; that file
  // holds only the data, while a fetch by the hash returns the whole Blob packet.
  const std::string blob = *packet::create_blob("hello");
  const std::string h = hash_of(blob);
  // From a hash h, h[0] names the type directory, h.substr(2, 2) the subdirectory, and the 41
  // characters from index 4 the file name before ".H3".
  EXPECT_EQ(read_all(path(fmt::format("hash/B/{}/{}.H3", h.substr(2, 2), h.substr(4, 41)))),
            "hello");
  auto back = get("////" + h);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, blob);
  EXPECT_EQ(*get("////" + hash_of(p)), p);
}

// Thin files go through `.tmp`: each layer lands whole under its hash with
// mode 0600, parents made on the way, and nothing stays behind in `.tmp`,
// on success and when placing a layer fails.
TEST_F(FsRepo, LayersLandWholeAndNoTemporaryFileStays) {
  const auto k1 = testing::signer(1);
  const std::string s = seal(k1, 1700000002, "layered");
  // The nested Plex starts at the first mark found from offset 10 of the Seal bytes.
  const std::string nested = s.substr(s.find("\xF0\x9F\x96\xA7:", 10));
  const std::string blob = *packet::create_blob("layered");
  auto thin_path = [&](const std::string& h) {
    return path(fmt::format("hash/{}/{}/{}.H3", h[0], h.substr(2, 2), h.substr(4, 41)));
  };
  auto tmp_entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path(".tmp"))) {
      names.push_back(e.path().filename().string());
    }
    return names;
  };

  // A regular file where the Seal's hash directory belongs fails the store.
  const std::string s_dir = path(fmt::format("hash/S/{}", hash_of(s).substr(2, 2)));
  std::filesystem::remove_all(s_dir);
  dir_.write_file(s_dir.substr(dir_.path().size() + 1), "");
  auto refused = repo_->store(s, acl::Identity());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().full().find("File exists"), std::string::npos) << refused.error().full();
  // The refused store must still leave no temporary file behind.
  EXPECT_TRUE(tmp_entries().empty());

  std::filesystem::remove(s_dir);
  // Once the obstacle is removed, the same Seal stores.
  put(s);
  // Each thin file is its layer up to and including the nested mark line.
  const std::string mark = "\xF0\x9F\x96\xA7:";
  auto thin_of = [&](const std::string& bytes) {
    // A thin file ends at the newline that closes the first mark line found from offset 10.
    return bytes.substr(0, bytes.find('\n', bytes.find(mark, 10)) + 1);
  };
  const struct {
    const char* name;
    std::string hash;
    std::string bytes;
  } layers[] = {
      {"seal", hash_of(s), thin_of(s)},
      {"plex", hash_of(nested), thin_of(nested)},
      {"blob", hash_of(blob), "layered"},
  };
  for (const auto& layer : layers) {
    struct stat st {};
    ASSERT_EQ(::stat(thin_path(layer.hash).c_str(), &st), 0) << layer.name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << layer.name;
    EXPECT_EQ(read_all(thin_path(layer.hash)), layer.bytes) << layer.name;
  }
  EXPECT_TRUE(tmp_entries().empty());
  // A fetch by hash on behalf of someone reads the layers for the check and
  // the reply alike.
  auto urc = packet::URC::parse("////" + hash_of(s));
  ASSERT_TRUE(urc);
  // A ring0 identity instead of the internal one makes get run the permission check, and that
  // check reads the layers as well.
  auto back = repo_->get(*urc, acl::Identity(acl::Ring1{"ring0", true}));
  ASSERT_TRUE(back) << back.error().full();
  EXPECT_EQ(*back, s);
}

// A stored layer that is damaged or gone fails the head read exactly as
// it fails the whole read, by hash (with the permission check's read of
// the layers) and by coordinate; the head read never passes what get
// refuses.
TEST_F(FsRepo, DamagedLayersFailTheHeadReadAsTheWholeRead) {
  const std::string s = seal(testing::signer(1), 1700000002, "damaged");
  const std::string nested = s.substr(s.find("\xF0\x9F\x96\xA7:", 10));
  const std::string blob = *packet::create_blob("damaged");
  auto thin_path = [&](const std::string& bytes) {
    const std::string h = hash_of(bytes);
    return path(fmt::format("hash/{}/{}/{}.H3", h[0], h.substr(2, 2), h.substr(4, 41)));
  };
  // The cases are: the Seal cut to 40 bytes, the Plex emptied, the Plex removed, and the Blob
  // removed.
  const struct {
    const char* name;
    std::string file;
    std::optional<std::size_t> keep;  // bytes left; none removes the file
  } cases[] = {
      {"seal cut before its nested mark", thin_path(s), 40},
      {"plex emptied", thin_path(nested), 0},
      {"plex removed", thin_path(nested), std::nullopt},
      {"blob removed", thin_path(blob), std::nullopt},
  };
  const acl::Identity ring0(acl::Ring1{"ring0", true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(s);
    // The kept bytes rewrite the file at the end of each case, so the next case damages only its
    // own layer.
    const std::string kept = read_all(c.file);
    if (c.keep) {
      std::filesystem::resize_file(c.file, *c.keep);
    } else {
      std::filesystem::remove(c.file);
    }
    // Each damage is read both by hash and by the coordinate u/a/l.
    for (const std::string& text : {"////" + hash_of(s), std::string("//u/a/l")}) {
      SCOPED_TRACE(text);
      auto urc = packet::URC::parse(text);
      ASSERT_TRUE(urc);
      auto whole = repo_->get(*urc, ring0);
      auto head = repo_->get_head(*urc, ring0);
      auto tip = repo_->tip_hash(*urc, ring0);
      ASSERT_FALSE(whole);
      // get_head and tip_hash must fail with get's exact message, and get_head with get's code
      // too, so a partial read never succeeds where the full read fails.
      ASSERT_FALSE(head) << *head;
      EXPECT_EQ(head.error().full(), whole.error().full());
      EXPECT_EQ(head.error().code(), whole.error().code());
      ASSERT_FALSE(tip);
      EXPECT_EQ(tip.error().full(), whole.error().full());
    }
    dir_.write_file(c.file.substr(dir_.path().size() + 1), kept);
  }
  auto urc = packet::URC::parse("//u/a/l");
  auto head = repo_->get_head(*urc, ring0);
  ASSERT_TRUE(head) << head.error().full();
  // With every layer restored, the head read returns the Seal up to and including the newline that
  // comes before its first blank line.
  EXPECT_EQ(*head, s.substr(0, s.find("\n\n") + 1));
}

TEST_F(FsRepo, LinkTexts) {
  const auto k1 = testing::signer(1);
  const std::string p = plex(1700000001, "p");
  const std::string s = seal(k1, 1700000002, "s");
  put(p);
  put(s);
  const std::string tp = tai_at(1700000001), ts = tai_at(1700000002);
  // The Seal (TAI 1700000002) is newer than the Plex (1700000001), so the all-kinds tip names the
  // Seal as kind/key/TAI/hash; the per-kind tips leave out the kind, and the per-key tip leaves
  // out the key too.
  EXPECT_EQ(link_text(loc("|/tip")), fmt::format("seal/{}/{}/{}", k1.verification_key, ts, hash_of(s)));
  EXPECT_EQ(link_text(loc("|/plex/tip")), fmt::format("{}/{}", tp, hash_of(p)));
  EXPECT_EQ(link_text(loc("|/seal/tip")), fmt::format("{}/{}/{}", k1.verification_key, ts, hash_of(s)));
  EXPECT_EQ(link_text(loc("|/seal/" + k1.verification_key + "/tip")),
            fmt::format("{}/{}", ts, hash_of(s)));
}

TEST_F(FsRepo, EqualPairLeavesTheLinkAndOlderNeverMovesItBack) {
  const std::string newer = plex(1700000002, "new");
  put(newer);
  struct stat before {}, after {};
  ASSERT_EQ(lstat(loc("|/tip").c_str(), &before), 0);
  put(newer);
  put(plex(1700000001, "old"));
  ASSERT_EQ(lstat(loc("|/tip").c_str(), &after), 0);
  // The inode is the same before and after, so neither storing the same pair again nor storing an
  // older Plex replaced the link.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(link_text(loc("|/tip")), "plex/" + tai_at(1700000002) + "/" + hash_of(newer));
}

TEST_F(FsRepo, SealBeatsItsPlexAtOneTai) {
  const std::string s = seal(testing::signer(1), 1700000001, "x");
  // The nested Plex has the Seal's TAI; it is stored first, and the tip must still move to the
  // Seal.
  put(s.substr(s.find("\xF0\x9F\x96\xA7:", 4)));
  put(s);
  EXPECT_EQ(link_text(loc("|/tip")).value_or("").substr(0, 5), "seal/");
}

// A link spoiled in some way is repaired by the next read that meets it.
struct RepairCase {
  // Also the suffix of the generated test name.
  const char* name;
  const char* link;     // relative to the location directory; "<K1>" is the key
  const char* spoiled;  // new link text; "" removes it, "FILE" puts a regular file there
  const char* read;     // URC read afterwards; "<K1>" is the key
};

class TipRepair : public FsRepo, public ::testing::WithParamInterface<RepairCase> {};

TEST_P(TipRepair, ReadRepairsTheLink) {
  const auto k1 = testing::signer(1);
  auto fill = [&](std::string text) {
    const auto at = text.find("<K1>");
    // Only the first "<K1>" is replaced; each template has at most one.
    if (at != std::string::npos) text.replace(at, 4, k1.verification_key);
    return text;
  };
  put(plex(1700000001, "a"));
  put(plex(1700000003, "b"));
  put(seal(k1, 1700000002, "c"));
  // The good link text is recorded from the intact repository before it is spoiled.
  const std::string link = loc(fill(GetParam().link));
  const auto good = link_text(link);
  ASSERT_TRUE(good);
  unlink(link.c_str());
  const std::string spoiled = GetParam().spoiled;
  if (spoiled == "FILE") {
    std::ofstream(link) << "x";
  } else if (!spoiled.empty()) {
    ASSERT_EQ(symlink(spoiled.c_str(), link.c_str()), 0);
  }
  auto got = get(fill(GetParam().read));
  ASSERT_TRUE(got) << got.error().full();
  // The read must restore the exact earlier text, not just some valid link.
  EXPECT_EQ(link_text(link), good);
}

// Each link kind is spoiled in turn: the link is removed, left dangling, pointed through "..",
// made malformed, or replaced by a regular file.
INSTANTIATE_TEST_SUITE_P(
    Links, TipRepair,
    ::testing::Values(
        RepairCase{"MissingAll", "|/tip", "", "//u/a/l"},
        RepairCase{"DanglingAll", "|/tip", "plex/1700000009:000000000/P.svyLzSM7ffc91i~XDbkMnuOsdjsw_6GrXpTSckqHlpO.H3", "//u/a/l"},
        RepairCase{"TraversingAll", "|/tip", "plex/../../../../../../etc/passwd", "//u/a/l"},
        RepairCase{"BadHashAll", "|/tip", "plex/1700000003:000000000/..", "//u/a/l"},
        RepairCase{"RegularFileAll", "|/tip", "FILE", "//u/a/l"},
        RepairCase{"MissingPlex", "|/plex/tip", "", "//u/a/l/|/plex"},
        RepairCase{"MalformedPlex", "|/plex/tip", "nonsense", "//u/a/l/|/plex"},
        RepairCase{"MissingSeal", "|/seal/tip", "", "//u/a/l/|/seal"},
        RepairCase{"BadKeySeal", "|/seal/tip", "../1700000002:000000000/x", "//u/a/l/|/seal"},
        RepairCase{"MissingKey", "|/seal/<K1>/tip", "", "//u/a/l/|/seal/<K1>"},
        RepairCase{"DanglingKey", "|/seal/<K1>/tip", "1700000001:000000000/S.svyLzSM7ffc91i~XDbkMnuOsdjsw_6GrXpTSckqHlpO.H3", "//u/a/l/|/seal/<K1>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FsRepo, TipThatIsADirectoryFailsOnlyTheLinkUpdate) {
  put(plex(1700000001, "a"));
  unlink(loc("|/tip").c_str());
  // A directory at the tip path cannot be replaced by a link; the next store must still succeed,
  // and the Plex tip must still read.
  ASSERT_EQ(mkdir(loc("|/tip").c_str(), 0700), 0);
  put(plex(1700000002, "b"));
  EXPECT_TRUE(get("//u/a/l/|/plex"));
}

TEST_F(FsRepo, LastDetachPrunesUpToTheIndex) {
  const std::string p = plex(1700000001, "deep", "x/y/z");
  put(p);
  ASSERT_TRUE(repo_->detach(hash_of(p), acl::Identity()));
  struct stat st {};
  // Emptied directories are removed up to and including index/u, while index itself stays.
  EXPECT_NE(stat(path("index/u").c_str(), &st), 0);
  EXPECT_EQ(stat(path("index").c_str(), &st), 0);
  // The detach leaves a record under detach/<hash>.
  EXPECT_EQ(stat(path("detach/" + hash_of(p)).c_str(), &st), 0);
  EXPECT_TRUE(get("////" + hash_of(p)));  // the bytes stay
}

}  // namespace
}  // namespace vusk::vuskd::repository
