/*
 * Lists the filesystem, SQLite file and SQLite memory backends the table runs against.
 */
#include "repository_conformance.hpp"

namespace vusk::vuskd::testing {

std::vector<NamedBackend> conformance_backends() { return {filesystem_backend(), sqlite_file_backend(), sqlite_memory_backend()}; }

}  // namespace vusk::vuskd::testing
