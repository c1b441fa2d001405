// Where the benchmarks put their repositories and probe files: under
// $VUSK_BENCH_DIR (a tmpfs there shows the code's share apart from the
// storage device's) or /tmp, so a case and the reference beside it always
// share one filesystem.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace vusk::bench {

inline std::string scratch_base() {
  const char* base = std::getenv("VUSK_BENCH_DIR");
  return base != nullptr ? base : "/tmp";
}

// A new directory "<base>/<prefix>-XXXXXX"; aborts the run if it can't be made.
inline std::string make_scratch_dir(std::string_view prefix) {
  std::string path = scratch_base() + "/" + std::string(prefix) + "-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) std::abort();
  return path;
}

}  // namespace vusk::bench
