#include <csignal>

#include "program/cli.hpp"

int main(int argc, char** argv) {
  // A write past a file-size limit (`ulimit -f`, a container's) fails with EFBIG and is answered
  // like any failed write; by default SIGXFSZ would end the whole program instead.
  std::signal(SIGXFSZ, SIG_IGN);
  return halcyra::program::run_cli(argc, argv);
}
