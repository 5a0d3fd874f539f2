// One whole-screen capture written as a PNG file, as a program of its own: what the media
// benchmark sets against maim, so that both sides pay a program start.
#include <cstdio>
#include <exception>
#include <optional>

#include "features/media/screenshot.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: media_capture_once OUT.png\n");
    return 2;
  }
  try {
    halcyra::media::capture_screen_to_png("fullscreen", std::nullopt, argv[1], nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
