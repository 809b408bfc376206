// The console client of the control API.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "kvt/kvt.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  return kolu::kvt::Run(args, std::cout, std::cerr);
}
