// Mounting through a mount program on PATH: stand-ins written here show
// what the program is given and answer the ways a real one can.
#include "vusk/fuse/mount.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::fuse {
namespace {

using testsupport::TempDir;

// Puts `dir` alone on PATH for the life of the object.
class PathGuard {
 public:
  // Saves the caller's PATH so the destructor can put it back once the test's scope ends.
  explicit PathGuard(const std::string& dir) {
    if (const char* p = std::getenv("PATH")) saved_ = p;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~PathGuard() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// Writes `body` behind a /bin/sh shebang into the temp dir and marks it executable, so a PATH
// lookup of `name` runs it; the returned path is often unused.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.write_file(name, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every child is reaped: no zombie stays behind.
void expect_no_children() {
  // errno is cleared first so the ECHILD check below reflects this waitpid call and nothing
  // earlier.
  errno = 0;
  // With WNOHANG, waitpid(-1) gives a pid for an unreaped zombie, 0 for a child still running, and
  // -1 with ECHILD only when the process has no children at all.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The expected strings show how mount data is assembled: the descriptor comes first, then
// rootmode, user_id and group_id, and the extra options follow after a comma only when they are
// non-empty, as with "ro" here and the empty text in the second case.
TEST(FuseMount, OptionTexts) {
  EXPECT_EQ(direct_mount_data(7, 0, 0, "ro"), "fd=7,rootmode=40000,user_id=0,group_id=0,ro");
  EXPECT_EQ(direct_mount_data(3, 65534, 100, ""), "fd=3,rootmode=40000,user_id=65534,group_id=100");
  EXPECT_EQ(fusermount_options("vusk-fuse", "ro"), "subtype=vusk-fuse,ro");
  EXPECT_EQ(fusermount_options("vusk-fuse", ""), "subtype=vusk-fuse");
}

TEST(FuseMount, ProgramAnswers) {
  TempDir dir("vusk-fuse-mount");
  const std::string log = dir.path() + "/args";
  script(dir, "fusermount3",
         "[ \"$1\" = -V ] && exit 0\n"
         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + log + "\n"
         "case \"$FAKE_MODE\" in\n"
         "  byte) printf x >&\"$_FUSE_COMMFD\" ;;\n"
         "  fd) exec python3 -c 'import os,socket; s=socket.socket(fileno=int(os.environ[\"_FUSE_COMMFD\"])); "
         "socket.send_fds(s,[b\"x\"],[os.open(\"/dev/null\",os.O_RDWR)])' ;;\n"
         "esac\n");
  // python3 is looked up on the test's own PATH, given to the stand-in.
  const std::string python_dir = "/usr/bin";
  PathGuard path(dir.path() + ":" + python_dir);
  struct Case {
    const char* name;
    const char* mode;
    std::string extra;
    std::string error;  // empty: a descriptor arrives
    std::string options;
  };
  const Case cases[] = {
      {"closes without a byte", "eof", "ro", "unexpected EOF from fusermount3", "subtype=vusk-fuse,ro"},
      {"a byte without a descriptor", "byte", "", "no SCM_RIGHTS from fusermount3", "subtype=vusk-fuse"},
      {"a descriptor", "fd", "ro", "", "subtype=vusk-fuse,ro"},
  };
  for (const Case& c : cases) {
    ::setenv("FAKE_MODE", c.mode, 1);
    // The result holds either an owned descriptor or an error whose message the failing cases
    // compare word for word.
    auto fd = mount_fusermount("/mnt/point", "vusk-fuse", c.extra);
    if (c.error.empty()) {
      ASSERT_TRUE(fd) << c.name << ": " << fd.error().message();
      struct stat st {};
      EXPECT_EQ(::fstat(fd->get(), &st), 0) << c.name;
      // /dev/null is a character device, so S_ISCHR shows that the descriptor passed over
      // SCM_RIGHTS is the one that arrived.
      EXPECT_TRUE(S_ISCHR(st.st_mode)) << c.name;
    } else {
      ASSERT_FALSE(fd) << c.name;
      EXPECT_EQ(fd.error().message(), c.error) << c.name;
    }
    // The log is truncated by each run, so it reflects only this case: "-o", the option text,
    // "--", then the mount point, with the subtype always first and "ro" added only when extra is
    // non-empty.
    EXPECT_EQ(read_file(log), "-o\n" + c.options + "\n--\n/mnt/point\n") << c.name;
    // This check is made after failing cases too, so a refusal must still reap the spawned
    // program.
    expect_no_children();
  }
  ::unsetenv("FAKE_MODE");
}

// In the first block the directory holds no program at all: detection still answers fusermount3,
// and the spawn then fails with ENOENT in the error text.
TEST(FuseMount, ProgramChoice) {
  TempDir dir("vusk-fuse-mount");
  {
    PathGuard path(dir.path());
    EXPECT_EQ(detect_fusermount(), "fusermount3");
    auto fd = mount_fusermount("/mnt/point", "vusk-fuse", "");
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().message(),
              "failed to spawn fusermount3: No such file or directory (os error 2)");
  }
  // Once only `fusermount` exists, detection picks it; it exits with status 3 without writing on
  // the socket, which the mount reports as end of file.
  script(dir, "fusermount", "exit 3\n");
  PathGuard path(dir.path());
  EXPECT_EQ(detect_fusermount(), "fusermount");
  // The old program refuses too: the text still names fusermount3.
  auto fd = mount_fusermount("/mnt/point", "vusk-fuse", "");
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().message(), "unexpected EOF from fusermount3");
  expect_no_children();
}

}  // namespace
}  // namespace vusk::fuse
