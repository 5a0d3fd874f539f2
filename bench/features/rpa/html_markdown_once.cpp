// One HTML file converted to a Markdown file, as a program of its own: what the text nodes'
// benchmark sets against pandoc, so that both sides pay a program start, a read and a write.
#include <cstdio>
#include <exception>

#include "features/rpa/nodes_markdown.hpp"
#include "util/files.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: rpa_html_markdown_once IN.html OUT.md\n");
    return 2;
  }
  try {
    halcyra::util::write_file(
        argv[2], halcyra::rpa::rpa_html_to_markdown(halcyra::util::read_file(argv[1])));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
