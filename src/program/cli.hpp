// The process's modes: the desktop entry, `serve`, `invoke` and `commands`.
#pragma once

namespace halcyra::program {

int run_cli(int argc, char** argv);

}  // namespace halcyra::program
