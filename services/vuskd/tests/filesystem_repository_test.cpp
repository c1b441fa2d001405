// The filesystem backend as its tree shows it: what opening writes, what
// reopening leaves alone, and the settings a new repository records.

#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "recording_events.hpp"
#include "temp_dir.hpp"
#include "vusk/common/log.hpp"
#include "vusk/packet/packet.hpp"
#include "vusk/packet/urc.hpp"
#include "vusk/vuskd/repository/filesystem_repository.hpp"
#include "vusk/vuskd/repository/keys.hpp"

namespace vusk::vuskd::repository {
namespace {

using testing::RecordingEvents;
using testing::TempDir;

// Every entry below `root`: relative path -> (type letter, size or link text).
std::map<std::string, std::string> tree_of(const std::string& root) {
  static std::map<std::string, std::string>* out;
  static std::string base;
  std::map<std::string, std::string> result;
  out = &result;
  base = root;
  nftw(
      root.c_str(),
      [](const char* p, const struct stat* st, int, struct FTW*) {
        std::string rel = std::string(p).substr(base.size());
        if (S_ISLNK(st->st_mode)) {
          char buf[512];
          const ssize_t n = readlink(p, buf, sizeof buf);
          (*out)[rel] = "L " + std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
        } else if (S_ISDIR(st->st_mode)) {
          (*out)[rel] = "D";
        } else {
          (*out)[rel] = "F " + std::to_string(st->st_size) + " " +
                        std::to_string(st->st_mtim.tv_nsec) + std::to_string(st->st_mtim.tv_sec);
        }
        return 0;
      },
      16, FTW_PHYS);
  return result;
}

std::vector<std::string> with_prefix(const std::map<std::string, std::string>& tree,
                                     std::string_view prefix, char type) {
  std::vector<std::string> out;
  for (const auto& [path, what] : tree) {
    if (path.compare(0, prefix.size(), prefix) == 0 && what[0] == type) out.push_back(path);
  }
  return out;
}

Result<std::shared_ptr<FilesystemRepository>> open(const std::string& root,
                                                   std::optional<std::string> phc = {}) {
  FilesystemOptions options;
  options.phc = std::move(phc);
  static asio::io_context io;  // never run: relay and loops wait unstarted
  return FilesystemRepository::new_with_phc(root, std::move(options), io.get_executor());
}

TEST(FilesystemOpen, EmptyDirectoryBootstrapsFiveSeals) {
  TempDir dir;
  std::ostringstream log_text;
  vusk::log::install(std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text),
                     "vuskd::repository::bootstrap=info");
  auto repo = open(dir.path());
  vusk::log::install(std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cerr), "off");
  ASSERT_TRUE(repo) << repo.error().full();

  const auto tree = tree_of(dir.path());
  const auto hashes = with_prefix(tree, "/hash/", 'F');
  ASSERT_EQ(hashes.size(), 11u);
  EXPECT_EQ(tree.at("/hash/B/sv/yLzSM7ffc91i~XDbkMnuOsdjsw_6GrXpTSckqHlpO.H3").substr(0, 4), "F 0 ");
  EXPECT_EQ(with_prefix(tree, "/hash/P/", 'F').size(), 5u);
  const auto seals = with_prefix(tree, "/hash/S/", 'F');
  ASSERT_EQ(seals.size(), 5u);
  for (const auto& s : seals) EXPECT_EQ(tree.at(s).substr(0, 6), "F 265 ") << s;
  EXPECT_EQ(with_prefix(tree, "/ref/P/", 'F').size(), 5u);
  EXPECT_TRUE(with_prefix(tree, "/ref/B/", 'F').empty());

  // Five Seal markers, all by one key, their TAIs rising in table order.
  std::vector<std::pair<std::string, std::string>> markers;  // (TAI, location)
  std::set<std::string> signers;
  for (const auto& path : with_prefix(tree, "/index/repo/admin/", 'F')) {
    const auto at = path.find("/|/seal/");
    if (at == std::string::npos) continue;
    const std::string rest = path.substr(at + 8);
    signers.insert(rest.substr(0, 48));
    markers.emplace_back(rest.substr(49, 20), path.substr(18, at - 18));
  }
  std::sort(markers.begin(), markers.end());
  ASSERT_EQ(markers.size(), 5u);
  EXPECT_EQ(signers.size(), 1u);
  const std::vector<std::string> order = {"ring1/ring0/keys", "ring1/ring0/setup", "identity",
                                          "ring1/anyone/setup", "ring1/guest/setup"};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(markers[i].second, order[i]);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_LT(markers[i - 1].first, markers[i].first);

  const std::string key = *signers.begin();
  std::string info_lines;
  std::istringstream lines(log_text.str());
  constexpr std::string_view kTag = "[vuskd::repository::bootstrap] [info] ";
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
  EXPECT_EQ(*(*repo)->get_repo_name(), "localhost");
  ASSERT_TRUE((*repo)->get_repo_phc());
  EXPECT_EQ(*(*repo)->get_repo_phc(), "$argon2id$v=19$m=12288,t=3,p=1$");
  EXPECT_EQ((*repo)->get_ring0_oldest_key(), key);
  auto pair = keys::ring0_default_keypair(**repo);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->verification_key, key);
  EXPECT_TRUE((*repo)->get_ring1_config("anyone"));
  EXPECT_TRUE((*repo)->get_ring1_config("ring0"));

  // Files and directories are the owner's alone.
  struct stat st {};
  ASSERT_EQ(stat((dir.path() + seals[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir.path() + "/index").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  repo->reset();
  auto again = open(dir.path());
  ASSERT_TRUE(again) << again.error().full();
  EXPECT_EQ(tree_of(dir.path()), tree);
  EXPECT_EQ((*again)->get_ring0_oldest_key(), key);
}

TEST(FilesystemOpen, PhcIsStoredInNormalForm) {
  TempDir dir;
  auto repo = open(dir.path(), "$argon2id$v=19$p=1,m=8192,t=2$");
  ASSERT_TRUE(repo) << repo.error().full();
  EXPECT_EQ(*(*repo)->get_repo_phc(), "$argon2id$v=19$m=8192,t=2,p=1$");
}

TEST(FilesystemOpen, BadPhcStoresNothingAndACorrectedStartBootstraps) {
  TempDir dir;
  auto repo = open(dir.path(), "$argon2id$v=19$m=8192,t=2$");
  ASSERT_FALSE(repo);
  EXPECT_EQ(repo.error().message(), "PHC missing p parameter");
  EXPECT_TRUE(with_prefix(tree_of(dir.path()), "/index/", 'F').empty());
  EXPECT_EQ(with_prefix(tree_of(dir.path()), "/hash/", 'F').size(), 1u);
  auto fixed = open(dir.path(), "$argon2id$v=19$m=8192,t=2,p=1$");
  ASSERT_TRUE(fixed) << fixed.error().full();
  EXPECT_TRUE((*fixed)->get_ring0_oldest_key());
}

}  // namespace
}  // namespace vusk::vuskd::repository
