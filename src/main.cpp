#include "program/cli.hpp"

int main(int argc, char** argv) { return halcyra::program::run_cli(argc, argv); }
