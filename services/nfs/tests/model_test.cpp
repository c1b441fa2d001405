// The service over the shared filesystem model and its private in-memory
// repository, without a home: what a client writes is committed locally
// and read back by the next connection.

#include <gtest/gtest.h>

#include <thread>


#include "vusk/fsmodel/private_repository.hpp"
#include "vusk/nfs/embedded.hpp"
#include "vusk/nfs/fsmodel_tree.hpp"
#include "vusk/nfs/nfs.hpp"
#include "service_thread.hpp"
#include "vusk/testsupport/spawn.hpp"
#include "vusk/testsupport/temp_dir.hpp"

namespace vusk::nfs {
namespace {

using namespace std::chrono_literals;

testsupport::Ran tool(const std::string& name, std::vector<std::string> args) {
  return testsupport::run({"/usr/bin/" + name, std::move(args), "", testsupport::Stdin::Closed,
                           testsupport::Stdout::Pipe, {"PATH=/usr/bin:/bin"}, ""});
}

// A read-write model of //g/a/l over a fresh private repository.
void open_private_tree(fsmodel::IdleLoop& loop, std::unique_ptr<VuskTree>& tree) {
  auto repository = fsmodel::open_private_repository(loop.io());
  ASSERT_TRUE(repository) << repository.error().message();
  ConnectionConfig config;
  config.root = "//g/a/l";
  config.rw = true;
  config.repository = *repository;
  tree = make_fsmodel_tree(config, nullptr);
}

// Accepted as built, on the program's own model: a mode keeps its low 12
// bits, a size other than 0 resizes, and CREATE GUARDED or EXCLUSIVE of an
// existing name is NFS3ERR_EXIST while UNCHECKED empties it.
TEST(NfsModel, AcceptedBehaviourOfTheSharedModel) {
  fsmodel::IdleLoop loop;
  std::unique_ptr<VuskTree> tree;
  ASSERT_NO_FATAL_FAILURE(open_private_tree(loop, tree));
  const auto file = tree->create_file("//g/a/l", "f", CreateMode::Unchecked);
  ASSERT_TRUE(file);
  ASSERT_TRUE(tree->write_file(*file, 0, "hello world"));
  ASSERT_TRUE(tree->commit_file(*file));

  ASSERT_TRUE(tree->set_attrs(*file, AttrChange{0104755, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(tree->get_attrs("//g/a/l/f", false, 1).value().mode, 04755u);
  ASSERT_TRUE(tree->resize_file(*file, 5));
  EXPECT_EQ(tree->read_file(*file, "//g/a/l/f", 0, 100).value(), "hello");
  ASSERT_TRUE(tree->commit_file(*file));

  for (const CreateMode mode : {CreateMode::Guarded, CreateMode::Exclusive}) {
    const auto again = tree->create_file("//g/a/l", "f", mode);
    ASSERT_FALSE(again);
    EXPECT_EQ(to_nfs_status(again.error()), kNfs3ErrExist);
  }
  EXPECT_EQ(tree->read_file(*file, "//g/a/l/f", 0, 100).value(), "hello");
  ASSERT_TRUE(tree->create_file("//g/a/l", "f", CreateMode::Unchecked));
  EXPECT_EQ(tree->read_file(*file, "//g/a/l/f", 0, 100).value(), "");
}

// CREATE "|x" in a new directory would have written the directory's own
// coordinate: refused, for every create mode, and nothing is stored.
TEST(NfsModel, NamesThatCouldNeverBeStoredMakeNothing) {
  fsmodel::IdleLoop loop;
  std::unique_ptr<VuskTree> tree;
  ASSERT_NO_FATAL_FAILURE(open_private_tree(loop, tree));
  for (const CreateMode mode : {CreateMode::Unchecked, CreateMode::Guarded, CreateMode::Exclusive}) {
    for (const char* name : {"|x", "|", "x|y", "q|", "..", "a/./b", ""}) {
      const auto made = tree->create_file("//g/a/l/new", name, mode);
      ASSERT_FALSE(made) << name;
      EXPECT_EQ(to_nfs_status(made.error()), kNfs3ErrInval) << name;
      EXPECT_FALSE(tree->check_new_path("//g/a/l/new/" + std::string(name))) << name;
    }
  }
  EXPECT_TRUE(tree->handles().children_of("//g/a/l/new").empty());
  EXPECT_TRUE(tree->list_dir("//g/a/l").value().empty());
  EXPECT_TRUE(tree->check_new_path("//g/a/l/new/fine"));
}

TEST(NfsModel, CopyInThenReadAndListBack) {
  if (::access("/usr/bin/nfs-cp", X_OK) != 0) GTEST_SKIP() << "libnfs-utils not installed";
  testing::ServiceThread service;
  ASSERT_TRUE(service.ready());
  const std::string q = service.query();
  testsupport::TempDir dir("vusk-nfs-model");
  std::string content(2 * 1048576 + 5, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  const auto cp = tool("nfs-cp", {dir.write_file("in.bin", content), "nfs://127.0.0.1//x.bin" + q});
  EXPECT_EQ(cp.status, 0) << cp.out << cp.err;
  const auto cat = tool("nfs-cat", {"nfs://127.0.0.1//x.bin" + q});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_TRUE(cat.out == content);
  const auto ls = tool("nfs-ls", {"nfs://127.0.0.1/" + q});
  EXPECT_NE(ls.out.find("-rw-r--r--"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("x.bin"), std::string::npos) << ls.out;
  service.stop();
}

}  // namespace
}  // namespace vusk::nfs
