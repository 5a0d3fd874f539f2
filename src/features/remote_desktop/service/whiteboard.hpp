// The viewer's drawing over the shared screen: strokes kept on the host and painted into
// every picture it sends (so they show in the viewer's stream and its recordings), never on
// the host's own screen. At most 200 strokes, oldest dropped first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "features/remote_desktop/protocol/message.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::remote_desktop {

inline constexpr std::size_t kWhiteboardMaxStrokes = 200;

class Whiteboard {
 public:
  static Whiteboard& of(app::App& app);

  // One "white" message: wipes the board first when `clear`, adds the points as a stroke when
  // there are at least two, and tells the host's front end the count ("remote-desktop:white"
  // {"count": n}), also when nothing changed.
  void apply(app::App& app, bool clear, std::vector<WhitePoint> points);
  // Paints the strokes into an RGB picture (3 bytes a pixel, rows top to bottom): 3-pixel red
  // lines between the points, which are fractions of the picture's width and height.
  void draw(std::span<std::uint8_t> rgb, std::uint32_t width, std::uint32_t height);
  void clear();
  std::size_t count();
  // Changes whenever the strokes may have: an unchanged screen under an unchanged revision
  // gives the same picture.
  std::uint64_t revision();

 private:
  std::mutex mutex_;
  std::uint64_t revision_ = 0;
  std::vector<std::vector<WhitePoint>> strokes_;
};

}  // namespace halcyra::remote_desktop
