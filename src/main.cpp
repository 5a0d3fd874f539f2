#include "program/cli.hpp"

int main(int argc, char** argv) { return halcyra::ipc::run_cli(argc, argv); }
