/*
 * Program entry point: prepares the process, keeps large buffers, and hands the arguments to the
 * service runner with a hook that builds each connection's tree from the filesystem model.
 */
#include <string>
#include <vector>

#include "vusk/common/process_setup.hpp"
#include "vusk/nfs/embedded.hpp"
#include "vusk/nfs/fsmodel_tree.hpp"

int main(int argc, char** argv) {
  (void)vusk::prepare_process();
  vusk::nfs::keep_large_buffers();
  const std::vector<std::string> args(argv, argv + argc);
  vusk::nfs::ServiceHooks hooks;
  hooks.make_tree = [](const vusk::nfs::ConnectionConfig& c) { return vusk::nfs::make_fsmodel_tree(c); };
  return vusk::nfs::run_service_cli(args, hooks);
}
