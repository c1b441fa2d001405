#include <string>
#include <vector>

#include "vusk/common/process_setup.hpp"
#include "vusk/nfs/embedded.hpp"

int main(int argc, char** argv) {
  (void)vusk::prepare_process();
  vusk::nfs::keep_large_buffers();
  const std::vector<std::string> args(argv, argv + argc);
  vusk::nfs::ServiceHooks hooks;  // the filesystem model is wired in separately
  return vusk::nfs::run_service_cli(args, hooks);
}
