#pragma once
// Runs a built program as a child process with chosen arguments,
// environment, working directory and standard input, and collects its
// standard output, standard error and exit status.

#include <optional>
#include <string>
#include <vector>

namespace vusk::testsupport {

enum class Stdin { Pipe, Closed, Terminal };
enum class Stdout { Pipe, Closed, BrokenPipe };

struct Spawn {
  std::string program;
  std::vector<std::string> args;
  std::string input;                  // written to a Stdin::Pipe
  Stdin stdin_kind = Stdin::Pipe;
  Stdout stdout_kind = Stdout::Pipe;
  std::vector<std::string> env;       // "NAME=value", the whole environment
  std::string cwd;                    // empty: the test's own
};

struct Ran {
  int status = -1;  // exit status; 128 + n when ended by signal n
  std::string out;
  std::string err;
};

// Never fails quietly: a spawn that cannot be set up is a test failure.
Ran run(const Spawn& spawn);

}  // namespace vusk::testsupport
