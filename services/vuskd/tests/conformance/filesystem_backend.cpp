/*
 * Opens a FilesystemRepository in the case's directory, with the setup's hashing parameters,
 * events, clock and executor, as a shared Repository.
 */
#include "repository_conformance.hpp"
#include "vusk/vuskd/repository/filesystem_repository.hpp"

namespace vusk::vuskd::testing {

NamedBackend filesystem_backend() {
  return {"filesystem",
          [](const BackendSetup& setup) -> Result<std::shared_ptr<repository::Repository>> {
            repository::FilesystemOptions options;
            options.phc = setup.phc;
            options.events = setup.events;
            options.now_tai_seconds = setup.now_tai_seconds;
            // A failed open returns its error, so the test's ASSERT shows it.
            VUSK_ASSIGN_OR_RETURN(
                auto repo, repository::FilesystemRepository::new_with_phc(setup.dir, options, setup.executor));
            return std::shared_ptr<repository::Repository>(std::move(repo));
          }};
}

}  // namespace vusk::vuskd::testing
