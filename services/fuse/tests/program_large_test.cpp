// The built vusk_fuse with large files: chunked commits through the mount,
// chunked content put at the home read through it, a run killed in the
// middle of a commit, and the program's memory over repeated reads.

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "program_support.hpp"
#include "vusk/segment/chunk_build.hpp"
#include "vusk/segment/header_field.hpp"
#include "vusk/testsupport/spawn.hpp"

namespace vusk::fuse::programtest {
namespace {

// kChunkBytes is the largest slice store_chunked puts in one chunk packet, and the size the
// chunk-count check is built around.
constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kChunkBytes = 32 * kMiB;

// Fills n bytes from an xorshift sequence with a fixed seed, so every call with the same n yields
// identical content and the tests can compare bytes read back with what was written.
std::string sample(std::size_t n) {
  std::string s(n, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// Writes the bytes in binary mode so no byte of the sample is altered on the way to disk.
void write_whole(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  // The search resumes one byte after each match, so overlapping occurrences are counted too.
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Stores `content` at //g/a/<location> as chunk packets and a flat
// manifest, as a chunked upload does.
void store_chunked(Home& home, const std::string& location, std::string_view content) {
  // Each slice starts at a multiple of kChunkBytes and its offset is passed along; for 100 MiB the
  // starts are 0, 32, 64 and 96 MiB, and substr trims the last slice to 4 MiB.
  std::vector<segment::ChunkRef> refs;
  for (std::size_t start = 0; start < content.size(); start += kChunkBytes) {
    auto chunk = segment::build_flat_chunk_packet("g", "a", location,
                                                  content.substr(start, kChunkBytes), start);
    ASSERT_TRUE(chunk) << chunk.error().message();
    home.store(chunk->packet);
    refs.push_back(chunk->ref());
  }
  // The manifest headers are built from the chunk refs and the total size; the plex packet built
  // below carries them with empty data.
  auto headers = segment::build_flat_manifest_headers_from_refs(refs, content.size(), {});
  ASSERT_TRUE(headers) << headers.error().message();
  auto manifest = packet::create_plex("g", "a", location, packet::Tai::now().text(),
                                      segment::header_pairs(*headers), "");
  ASSERT_TRUE(manifest) << manifest.error().message();
  home.store(*manifest);
}

// Lists a directory, as `ls` does: a listing fetches what the home holds
// beside the files, their chunk packets included.
void list_dir(const std::string& path) {
  // Entries are read and thrown away; only the listing's effect on the mount matters.
  DIR* dir = ::opendir(path.c_str());
  ASSERT_NE(dir, nullptr) << path;
  while (::readdir(dir) != nullptr) {
  }
  ::closedir(dir);
}

// Reads the whole file in 1 MiB pieces; the byte count, or -1.
long long drain(const std::string& path) {
  // Returns -1 when the open fails; a read error sets the total to -1 and ends the loop, and a
  // zero-byte read marks end of file.
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  std::string buf(kMiB, '\0');
  long long total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) total = -1;
    if (n <= 0) break;
    total += n;
  }
  ::close(fd);
  return total;
}

// VmRSS is given in kB, hence the factor of 1024; a missing line or process gives 0.
std::size_t rss_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Runs a helper program with a minimal environment that by default holds only PATH.
testsupport::Ran run_program(std::string program, std::vector<std::string> args,
                             std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  testsupport::Spawn spawn;
  spawn.program = std::move(program);
  spawn.args = std::move(args);
  spawn.env = std::move(env);
  return testsupport::run(spawn);
}

TEST_F(ProgramTest, LargeFilesTravelWholeBothWays) {
  Home home(daemon_->endpoint("tcp"));
  // The stored file creates directory a at the home, so the copies below have a directory to land
  // in.
  home.put("keep", "k");  // the directory the files go into
  auto run = start({"--rw"});
  const std::string content = sample(100 * kMiB);

  // One byte past a single packet: two chunks.
  const std::string just_over = dir_.path() + "/just-over";
  // 32 MiB + 1 bytes fill one chunk and leave a single byte for a second, so the manifest must
  // hold exactly two Chunk+Link headers.
  write_whole(just_over, std::string_view(content).substr(0, kChunkBytes + 1));
  const auto small = run_program("/bin/cp", {just_over, mount_ + "/a/just-over"});
  EXPECT_EQ(small.status, 0) << small.err << run->output();
  EXPECT_EQ(count(home.get("//g/a/just-over"), "\nChunk+Link: "), 2u);

  const std::string big = dir_.path() + "/big";
  write_whole(big, content);
  const auto copied = run_program("/bin/cp", {big, mount_ + "/a/big"});
  EXPECT_EQ(copied.status, 0) << copied.err << run->output();
  // The big copy is read back through the vusk client over TCP, bypassing the mount.
  const auto data = run_program(VUSK_BINARY, {"data", "//g/a/big"},
                                {"PATH=/usr/bin:/bin", "HOME=" + dir_.path(), "VUSK_CONFIG=" + dir_.path(),
                                 "VUSK_HOME=" + daemon_->endpoint("tcp"), std::string("VUSK_SIGNER=") + kRing0});
  EXPECT_EQ(data.status, 0) << data.err;
  EXPECT_EQ(data.out.size(), content.size());
  EXPECT_TRUE(data.out == content);

  store_chunked(home, "uploaded", content);
  list_dir(mount_ + "/a");
  const auto cat = run_program("/bin/cat", {mount_ + "/a/uploaded"});
  EXPECT_EQ(cat.status, 0) << cat.err << run->output();
  EXPECT_EQ(cat.out.size(), content.size());
  EXPECT_TRUE(cat.out == content);

  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(), 0) << run->output();
}

TEST_F(ProgramTest, KilledDuringALargeCommitLeavesTheOldOrTheWholeNewFile) {
  Home home(daemon_->endpoint("tcp"));
  home.put("victim", "old");
  auto run = start({"--rw"});
  const std::string content = sample(100 * kMiB);

  // Set once the write loop has finished, before close starts the commit, so the main loop knows
  // the kill can land during the commit.
  std::atomic<bool> written{false};
  std::thread writer([&] {
    const int fd = ::open((mount_ + "/a/victim").c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) return;
    for (std::size_t at = 0; at < content.size();) {
      const ssize_t n = ::write(fd, content.data() + at, content.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    written = true;
    ::close(fd);  // the commit; it fails once the program is gone
  });
  // Polls in 10 ms steps until the writer is done or the program has exited on its own; wait
  // returns a status of 0 or more once it has.
  while (!written && run->wait(10ms) < 0) {
  }
  // The pause lets the commit started by close get under way before the kill.
  std::this_thread::sleep_for(200ms);
  run->signal(SIGKILL);
  writer.join();
  // 128 + SIGKILL is 137, the code wait gives for a process ended by that signal.
  EXPECT_EQ(run->wait(), 128 + SIGKILL);

  const std::string held = home.data_at("//g/a/victim");
  // The home must hold either the old content or all 100 MiB, never a part of them.
  EXPECT_TRUE(held == "old" || held == content) << held.size() << " bytes held";

  // The killed program leaves its mount behind; it is detached so a fresh run can mount at the
  // same point.
  ASSERT_EQ(::umount2(mount_.c_str(), MNT_DETACH), 0);
  auto again = start({});
  EXPECT_TRUE(mounted_at(mount_)) << again->output();
  again->signal(SIGTERM);
  EXPECT_EQ(again->wait(), 0) << again->output();
}

TEST_F(ProgramTest, RepeatedReadsKeepMemoryFlatAndAHugeOffsetIsRefused) {
  // The sanitizer's quarantine would hold freed reads; steady state is
  // what is measured.
  ::setenv("ASAN_OPTIONS", "quarantine_size_mb=0:thread_local_quarantine_size_kb=0", 1);
  Home home(daemon_->endpoint("tcp"));
  auto run = start({"--rw"});
  ::unsetenv("ASAN_OPTIONS");
  const std::string content = sample(100 * kMiB);
  store_chunked(home, "read-often", content);
  list_dir(mount_ + "/a");
  const std::string path = mount_ + "/a/read-often";
  // The first full read warms the program up; memory is sampled only after it, so the four reads
  // that follow measure steady state.
  ASSERT_EQ(drain(path), static_cast<long long>(content.size())) << std::strerror(errno) << run->output();
  const std::size_t before = rss_bytes(run->pid());
  for (int i = 0; i < 4; ++i) ASSERT_EQ(drain(path), static_cast<long long>(content.size()));
  const std::size_t after = rss_bytes(run->pid());
  // Four full reads of 100 MiB may grow the resident set by less than 8 MiB in all.
  EXPECT_LT(after, before + 8 * kMiB) << before << " -> " << after;

  const int fd = ::open((mount_ + "/a/huge").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  errno = 0;
  // 1 << 41 is an offset of 2 TiB; the write must fail with EFBIG, not be accepted.
  EXPECT_EQ(::pwrite(fd, "x", 1, off_t{1} << 41), -1);
  EXPECT_EQ(errno, EFBIG);
  ::close(fd);
  struct stat st {};
  // After the refused write, the other file still reports its full size of 104857600 bytes.
  EXPECT_EQ(::stat((mount_ + "/a/read-often").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(content.size()));

  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(), 0) << run->output();
}

}  // namespace
}  // namespace vusk::fuse::programtest
