#pragma once
// The table of cases every Repository backend must answer alike. Cases use
// the Repository interface only; each backend adds one factory to
// conformance_backends() (backends.cpp) and runs the same table.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vusk/common/result.hpp"
#include "vusk/vuskd/repository/loop_executor.hpp"
#include "vusk/vuskd/repository/repository.hpp"
#include "vusk/vuskd/repository/repository_events.hpp"

namespace vusk::vuskd::testing {

// What a backend is opened with for one case.
struct BackendSetup {
  std::string dir;  // an empty directory the backend may use
  std::string phc;  // cheap Argon2 parameters for the bootstrap
  std::shared_ptr<repository::RepositoryEvents> events;
  std::function<std::uint64_t()> now_tai_seconds;
  const repository::LoopExecutor& executor;  // for the backend's relay and loops
};

struct NamedBackend {
  std::string name;
  std::function<Result<std::shared_ptr<repository::Repository>>(const BackendSetup&)> open;
};

// Every backend the table runs against.
std::vector<NamedBackend> conformance_backends();

NamedBackend filesystem_backend();
NamedBackend sqlite_file_backend();
NamedBackend sqlite_memory_backend();

}  // namespace vusk::vuskd::testing
