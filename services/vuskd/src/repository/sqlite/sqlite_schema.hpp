#pragma once
// The database schema: six tables and five indexes, each created only when
// missing, so opening an existing database changes nothing.

#include <sqlite3.h>

#include "vusk/common/result.hpp"

namespace vusk::vuskd::repository::sqlite {

Result<void> ensure_schema(sqlite3* db);

}  // namespace vusk::vuskd::repository::sqlite
