/*
 * Opens a SqliteRepository from the setup, either in a database file inside the case's directory
 * or in an SQLite in-memory database.
 */
#include "repository_conformance.hpp"
#include "vusk/vuskd/repository/sqlite_repository.hpp"

namespace vusk::vuskd::testing {
namespace {

// Copies the hashing parameters, events and clock into SqliteOptions. It passes the executor on
// and returns the opened repository as a shared Repository, or the open's error.
Result<std::shared_ptr<repository::Repository>> open_sqlite(const BackendSetup& setup,
                                                            std::string name) {
  repository::SqliteOptions options;
  options.phc = setup.phc;
  options.events = setup.events;
  options.now_tai_seconds = setup.now_tai_seconds;
  VUSK_ASSIGN_OR_RETURN(auto repo, repository::SqliteRepository::new_with_phc(
                                       std::move(name), options, setup.executor));
  return std::shared_ptr<repository::Repository>(std::move(repo));
}

}  // namespace

NamedBackend sqlite_file_backend() {
  // The database file lives in the case's temporary directory, so each case starts empty.
  return {"sqlite_file", [](const BackendSetup& setup) {
            return open_sqlite(setup, setup.dir + "/vusk.db");
          }};
}

NamedBackend sqlite_memory_backend() {
  // ":memory:" is SQLite's name for a database held in memory, so each open starts empty and
  // nothing touches the directory.
  return {"sqlite_memory", [](const BackendSetup& setup) { return open_sqlite(setup, ":memory:"); }};
}

}  // namespace vusk::vuskd::testing
