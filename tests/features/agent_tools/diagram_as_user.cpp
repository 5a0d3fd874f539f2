// Renders the diagram given as its one argument the way agentCreateDiagram does, for a test
// that runs it as another user than root: "SVG" and the picture's size on success, else the
// refusal. Exits 0 on success, 1 otherwise.
#include <cstdio>

#include "features/agent_tools/diagram.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto result = halcyra::agent_tools::render_mermaid_svg(argv[1]);
  if (!result.svg) {
    std::printf("%s\n", result.error.c_str());
    return 1;
  }
  std::printf("SVG %zu\n", result.svg->size());
  return 0;
}
