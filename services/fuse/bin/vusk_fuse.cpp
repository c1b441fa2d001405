// The FUSE client `vusk_fuse`.

#include <string>
#include <vector>

#include "vusk/common/byte_io.hpp"
#include "vusk/fuse/embedded.hpp"
#include "vusk/fuse/model_backend.hpp"

// Copies argv with the program name first, writes to file descriptors 1 and 2, and exits with
// run_service_cli's status.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  vusk::FdWriter out(1);
  vusk::FdWriter err(2);
  vusk::fuse::ModelBackend backend;
  return vusk::fuse::run_service_cli(args, out, err, backend);
}
