// The device preview as a program of its own: a PNG file in, the 240-wide JPEG file out, so
// that the preview benchmark sets it against ffmpeg with both paying a program start.
#include <cstdio>
#include <exception>

#include "features/scrcpy_link/capture.hpp"
#include "util/files.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: scrcpy_link_preview_once IN.png OUT.jpg\n");
    return 2;
  }
  try {
    halcyra::util::write_file(argv[2],
                              halcyra::scrcpy_link::preview_jpeg(halcyra::util::read_file(argv[1])));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
