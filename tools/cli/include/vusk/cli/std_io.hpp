#pragma once
// The standard streams of one run of a command. Modules get them handed in,
// so a test can run a module in-process on strings.

#include "vusk/common/byte_io.hpp"

namespace vusk::cli {

// The standard streams, and whether standard input is a terminal.
struct StdIo {
  ByteReader& in;
  ByteWriter& out;
  ByteWriter& err;
  bool stdin_is_terminal = false;
};

}  // namespace vusk::cli
