#pragma once
// LoopExecutor: where a repository's stream relay and its watch and audit
// loops run. Only named here, so that the repository's headers, and every
// unit that includes them, compile without Asio. The units that start a
// loop or own an io_context include loop_executor_asio.hpp, which defines it.

namespace vusk::vuskd::repository {

class LoopExecutor;

}  // namespace vusk::vuskd::repository
