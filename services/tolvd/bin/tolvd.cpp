// tolvd: fetches plain HTTP responses into signed packets, once (get) or
// for peers of its own small packet protocol (serve).
#include <string>
#include <vector>

#include "vusk/tolvd/program.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return vusk::tolvd::run_service_cli(args);
}
