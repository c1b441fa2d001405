// A marker made with a guess of where its missing directories begin ends
// as one made without it, right guess or wrong: the same answer or error,
// the same tree and the same directories to flush. A right guess makes no
// call that finds a directory missing.

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ops_repo.hpp"
#include "repository/filesystem/dir_flusher.hpp"
#include "repository/filesystem/dir_sync.hpp"
#include "repository/filesystem/tree_entries.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::vuskd::repository {
namespace {

class GuessCountingOps final : public PassThroughOps {
 public:
  int mkdir(const std::string& path, mode_t mode) override {
    const int rc = real().mkdir(path, mode);
    if (rc != 0 && errno == ENOENT) ++missing;
    return rc;
  }
  int make_empty(const std::string& path) override {
    const int rc = real().make_empty(path);
    if (rc != 0 && errno == ENOENT) ++missing;
    return rc;
  }
  int fsync_dir(const std::string& path) override {
    flushed.insert(path);
    return real().fsync_dir(path);
  }
  int missing = 0;  // calls that found a directory missing
  std::set<std::string> flushed;
};

struct MarkOutcome {
  std::string answer;  // "made", "found" or the error
  std::set<std::string> tree;
  std::set<std::string> flushed;
  int missing = 0;
};

MarkOutcome mark_in_tree(const std::vector<std::string>& dirs, const std::vector<std::string>& files,
            const std::string& marker, const std::string& guess) {
  testsupport::TempDir dir;
  const std::string root = dir.path();
  for (const auto& d : dirs) std::filesystem::create_directories(root + "/" + d);
  for (const auto& f : files) std::ofstream(root + "/" + f).put('x');
  GuessCountingOps ops;
  DirFlusher flusher(ops, 0);
  DirSync sync;
  auto made = fs_utils::ensure_marker_file_exists(ops, root + "/" + marker, &sync,
                                                  guess.empty() ? "" : root + "/" + guess);
  MarkOutcome out;
  if (made) {
    out.answer = *made ? "made" : "found";
  } else {
    out.answer = made.error().full();
    const std::size_t at = out.answer.find(root);
    if (at != std::string::npos) out.answer.replace(at, root.size(), "<root>");
  }
  (void)sync.flush(flusher);
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    out.tree.insert(e.path().string().substr(root.size()));
  }
  for (const auto& f : ops.flushed) out.flushed.insert(f.substr(root.size()));
  out.missing = ops.missing;
  return out;
}

TEST(MarkerGuess, EndsAsWithoutAGuessAndARightOneFindsNothingMissing) {
  const struct {
    const char* name;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::string guess;
    bool right;  // nothing of the path below the guess is there
  } cases[] = {
      {"nothing below the guess", {"a"}, {}, "a", true},
      {"part below the guess there", {"a/b"}, {}, "a", false},
      {"all there", {"a/b/c"}, {}, "a", false},
      {"marker there", {"a/b/c"}, {"a/b/c/m"}, "a/b", false},
      {"guess itself missing", {}, {}, "a/b", false},
      {"guess not above the marker", {"a"}, {}, "x", false},
      {"a file in the way", {"a"}, {"a/b"}, "a", false},
      {"a file where the marker's directory goes", {"a/b"}, {"a/b/c"}, "a/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MarkOutcome plain = mark_in_tree(c.dirs, c.files, "a/b/c/m", "");
    const MarkOutcome guessed = mark_in_tree(c.dirs, c.files, "a/b/c/m", c.guess);
    EXPECT_EQ(guessed.answer, plain.answer);
    EXPECT_EQ(guessed.tree, plain.tree);
    EXPECT_EQ(guessed.flushed, plain.flushed);
    if (c.right) {
      EXPECT_EQ(guessed.missing, 0);
      EXPECT_GT(plain.missing, 0);
    }
  }
}

}  // namespace
}  // namespace vusk::vuskd::repository
