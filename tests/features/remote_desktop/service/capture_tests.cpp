// The host's pictures and input on a real X server (Xvfb): frames a viewer receives over
// loopback, unchanged screens that send nothing, the width limits, and the pointer moved by
// the viewer's input as xdotool sees it.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "platform/image/jpeg_encoder.hpp"
#include "platform/desktop/screen_capture.hpp"
#include "platform/desktop/x11_connection.hpp"
#include "features/remote_desktop/service/capture.hpp"
#include "features/remote_desktop/service/host.hpp"
#include "features/remote_desktop/service/input.hpp"
#include "features/remote_desktop/service/settings.hpp"
#include "stb_image.h"
#include "tests/support/core_support.hpp"
#include "tests/support/xvfb.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace halcyra::remote_desktop {
namespace {

using namespace std::chrono_literals;

struct Rgb {
  int r = -1, g = -1, b = -1;
};

struct Decoded {
  int width = 0, height = 0;
  std::vector<unsigned char> pixels;
  Rgb at(int x, int y) const {
    const auto* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

Decoded decode(const std::string& jpeg) {
  Decoded d;
  int channels = 0;
  unsigned char* data = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(jpeg.data()),
                                              static_cast<int>(jpeg.size()), &d.width, &d.height,
                                              &channels, 3);
  if (!data) return d;
  d.pixels.assign(data, data + static_cast<std::size_t>(d.width) * d.height * 3);
  stbi_image_free(data);
  return d;
}

// JPEG keeps a flat colour within a few levels.
void expect_colour(const Rgb& got, const Rgb& want, const std::string& where) {
  EXPECT_NEAR(got.r, want.r, 8) << where << " got " << got.r << "," << got.g << "," << got.b;
  EXPECT_NEAR(got.g, want.g, 8) << where;
  EXPECT_NEAR(got.b, want.b, 8) << where;
}

bool x_tool(std::vector<std::string> argv) {
  platform::ChildOptions options;
  options.argv = std::move(argv);
  return platform::run_child_to_end(options, std::nullopt, 10s).exit_code == 0;
}

std::pair<int, int> mouse_location() {
  std::string out = testing::x_tool_output({"xdotool", "getmouselocation"});
  std::smatch m;
  if (!std::regex_search(out, m, std::regex("x:(-?\\d+) y:(-?\\d+)"))) return {-1, -1};
  return {std::stoi(m[1]), std::stoi(m[2])};
}

// Whether the X server has the key of that keysym down.
bool key_is_down(unsigned long keysym) {
  platform::X11Connection x;
  char keys[32] = {};
  HALCYRA_X(XQueryKeymap)(x.display(), keys);
  const KeyCode code = HALCYRA_X(XKeysymToKeycode)(x.display(), keysym);
  return code != 0 && (keys[code / 8] >> (code % 8) & 1);
}

bool eventually(const std::function<bool()>& done, int tries = 300) {
  for (int i = 0; i < tries; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// An X server for the test, with a connection of the test's own kept open: without one, the
// server resets when a drawing tool like xsetroot leaves, and its drawing is lost.
std::vector<std::string> errors_of(testing::FreshApp& fresh) {
  std::vector<std::string> found;
  for (const auto& e : fresh.events().events())
    if (e.name == "remote-desktop:error") found.push_back(e.payload);
  return found;
}

#define REQUIRE_X(var)                                      \
  testing::Xvfb var;                                        \
  if (!var.running()) GTEST_SKIP() << "Xvfb is not available"; \
  platform::X11Screen var##_keeper

// ---- pictures -----------------------------------------------------------------------------

TEST(ScreenPictures, WidthLimitScalesDownKeepingTheAspectRatio) {
  struct Case {
    std::uint32_t width, height, limit, want_width, want_height;
  } cases[] = {
      {1920, 1080, 1280, 1280, 720}, {1366, 768, 1000, 1000, 562},
      {1920, 1080, 2560, 1920, 1080},  // never enlarged
      {1920, 1080, 0, 320, 180},       {1920, 1080, 200, 320, 180},
      {5000, 1000, 10000, 4095, 819},  {300, 200, 0, 300, 200},
  };
  for (const auto& c : cases) {
    auto [w, h] = scaled_size(c.width, c.height, c.limit);
    EXPECT_EQ(w, c.want_width) << c.width << "x" << c.height << " limit " << c.limit;
    EXPECT_EQ(h, c.want_height) << c.width << "x" << c.height << " limit " << c.limit;
  }
}

TEST(ScreenPictures, ScalingKeepsFlatAreasAndEdges) {
  // 8x4 screen pixels (B, G, R, X): left half red, right half blue.
  std::vector<std::uint8_t> bgrx(8 * 4 * 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) {
      auto* p = &bgrx[(y * 8 + x) * 4];
      p[0] = x < 4 ? 0 : 255;
      p[2] = x < 4 ? 255 : 0;
    }
  platform::ScreenPixels pixels{8, 4, 32, bgrx.data()};
  RgbPicture same = to_rgb(pixels, 8, 4);
  EXPECT_EQ(same.pixels[0], 255);
  EXPECT_EQ(same.pixels[2], 0);
  RgbPicture half = to_rgb(pixels, 4, 2);
  ASSERT_EQ(half.pixels.size(), 4u * 2 * 3);
  EXPECT_EQ(half.pixels[0], 255);  // the left edge stays pure red
  EXPECT_EQ(half.pixels[2], 0);
  EXPECT_EQ(half.pixels[3 * 3 + 0], 0);  // the right edge pure blue
  EXPECT_EQ(half.pixels[3 * 3 + 2], 255);
}

TEST(ScreenPictures, JpegSizeComesFromTheStartOfFrame) {
  std::vector<std::uint8_t> rgb(40 * 30 * 3, 128);
  const std::string jpeg = platform::encode_jpeg_rgb(rgb.data(), 40, 30, kJpegQuality);
  ASSERT_EQ(jpeg.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(jpeg_picture_size(jpeg), std::make_pair(40u, 30u));
  EXPECT_EQ(decode(jpeg).width, 40);
  // Only an extended-sequential (0xC1) marker: no size read.
  std::string c1 = jpeg;
  for (std::size_t i = 0; i + 1 < c1.size(); ++i)
    if (static_cast<unsigned char>(c1[i]) == 0xFF && static_cast<unsigned char>(c1[i + 1]) == 0xC0)
      c1[i + 1] = static_cast<char>(0xC1);
  EXPECT_FALSE(jpeg_picture_size(c1));
  EXPECT_FALSE(jpeg_picture_size("\xFF\xD8\xFF\xC0"));
}

TEST(ScreenPictures, CapturesThePrimaryDisplayAndSkipsUnchangedScreens) {
  REQUIRE_X(x);
  ASSERT_TRUE(x_tool({"xsetroot", "-solid", "#ff0000"}));
  ScreenCapture capture;
  auto displays = capture.list_displays();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].width, 1920u);
  EXPECT_EQ(displays[0].height, 1080u);
  EXPECT_FALSE(displays[0].name.empty());

  capture.select_display(5);  // past the last display: the primary one
  auto first = capture.capture_frame(2560);
  ASSERT_EQ(first.kind, CaptureOutcome::Kind::frame) << first.error;
  EXPECT_EQ(first.frame.rect, (DisplayRect{0, 0, 1920, 1080}));
  EXPECT_EQ(first.frame.imageWidth, 1920u);
  Decoded picture = decode(first.frame.jpeg);
  ASSERT_EQ(picture.width, 1920);
  ASSERT_EQ(picture.height, 1080);
  expect_colour(picture.at(960, 540), {255, 0, 0}, "centre");

  EXPECT_EQ(capture.capture_frame(2560).kind, CaptureOutcome::Kind::unchanged);
  capture.reset_capture_state();  // a new session's first picture is always sent
  auto again = capture.capture_frame(2560);
  EXPECT_EQ(again.kind, CaptureOutcome::Kind::frame);

  ASSERT_TRUE(x_tool({"xsetroot", "-solid", "#0000ff"}));
  auto smaller = capture.capture_frame(1280);
  ASSERT_EQ(smaller.kind, CaptureOutcome::Kind::frame) << smaller.error;
  EXPECT_EQ(smaller.frame.imageWidth, 1280u);
  EXPECT_EQ(smaller.frame.imageHeight, 720u);
  EXPECT_EQ(smaller.frame.rect, (DisplayRect{0, 0, 1920, 1080}));
  Decoded scaled = decode(smaller.frame.jpeg);
  ASSERT_EQ(scaled.width, 1280);
  expect_colour(scaled.at(640, 360), {0, 0, 255}, "scaled centre");
}

// An unchanged screen is told from its own pixels, before conversion; a picture whose overlay
// changed (a new revision) is converted, compared and sent although the screen is the same.
TEST(ScreenPictures, AnOverlayChangeOnAnUnchangedScreenIsSent) {
  REQUIRE_X(x);
  ASSERT_TRUE(x_tool({"xsetroot", "-solid", "#00ff00"}));
  ScreenCapture capture;
  std::uint64_t revision = 1;
  bool mark = false;
  capture.overlay = [&](RgbPicture& picture) {
    if (mark) picture.pixels[0] = picture.pixels[1] = picture.pixels[2] = 0;
  };
  capture.overlay_revision = [&] { return revision; };
  for (std::uint32_t width : {2560u, 1280u}) {
    SCOPED_TRACE(width);
    capture.reset_capture_state();
    ASSERT_EQ(capture.capture_frame(width).kind, CaptureOutcome::Kind::frame);
    EXPECT_EQ(capture.capture_frame(width).kind, CaptureOutcome::Kind::unchanged);
    mark = !mark;
    ++revision;
    EXPECT_EQ(capture.capture_frame(width).kind, CaptureOutcome::Kind::frame);
    EXPECT_EQ(capture.capture_frame(width).kind, CaptureOutcome::Kind::unchanged);
    ++revision;  // a new revision that draws the same: compared, not sent
    EXPECT_EQ(capture.capture_frame(width).kind, CaptureOutcome::Kind::unchanged);
  }
  // Without a revision the overlay is drawn and compared on every tick.
  capture.overlay_revision = nullptr;
  EXPECT_EQ(capture.capture_frame(1280).kind, CaptureOutcome::Kind::unchanged);
  mark = !mark;
  EXPECT_EQ(capture.capture_frame(1280).kind, CaptureOutcome::Kind::frame);
}

// Fills a rectangle of the root window with one colour (0xRRGGBB).
void fill_root(platform::X11Connection& x, int left, int top, unsigned width, unsigned height,
               unsigned long colour) {
  GC gc = HALCYRA_X(XCreateGC)(x.display(), x.root(), 0, nullptr);
  HALCYRA_X(XSetForeground)(x.display(), gc, colour);
  HALCYRA_X(XFillRectangle)(x.display(), x.root(), gc, left, top, width, height);
  HALCYRA_X(XFreeGC)(x.display(), gc);
  HALCYRA_X(XSync)(x.display(), False);
}

TEST(ScreenPictures, SelectedDisplayIsCapturedAndUnknownOnesFallBack) {
  REQUIRE_X(x);
  // Two side-by-side monitors defined over the screen, which stays listed after them; none of
  // the three is flagged primary.
  ASSERT_TRUE(x_tool({"xrandr", "--setmonitor", "left", "960/254x1080/286+0+0", "none"}));
  ASSERT_TRUE(x_tool({"xrandr", "--setmonitor", "right", "960/254x1080/286+960+0", "none"}));
  platform::X11Connection drawing;
  fill_root(drawing, 0, 0, 960, 1080, 0xff0000);
  fill_root(drawing, 960, 0, 960, 1080, 0x0000ff);

  ScreenCapture capture;
  auto displays = capture.list_displays();
  ASSERT_EQ(displays.size(), 3u);
  EXPECT_EQ(displays[1], (DisplayInfo{Usize{1}, "right", 960, 1080, false}));
  EXPECT_FALSE(displays[0].primary || displays[2].primary);
  struct Case {
    std::uint64_t select;
    DisplayRect rect;
    Rgb left_colour, right_colour;
  } cases[] = {
      {ScreenCapture::kAutomatic, {0, 0, 960, 1080}, {255, 0, 0}, {255, 0, 0}},  // the first
      {1, {960, 0, 960, 1080}, {0, 0, 255}, {0, 0, 255}},
      {0, {0, 0, 960, 1080}, {255, 0, 0}, {255, 0, 0}},
      {2, {0, 0, 1920, 1080}, {255, 0, 0}, {0, 0, 255}},
      {5, {0, 0, 960, 1080}, {255, 0, 0}, {255, 0, 0}},  // no such display: the first
  };
  for (const auto& c : cases) {
    capture.select_display(c.select);
    auto outcome = capture.capture_frame(1920);
    ASSERT_EQ(outcome.kind, CaptureOutcome::Kind::frame) << outcome.error;
    EXPECT_EQ(outcome.frame.rect, c.rect) << c.select;
    Decoded picture = decode(outcome.frame.jpeg);
    ASSERT_EQ(static_cast<std::uint32_t>(picture.width), c.rect.width);
    const std::string which = "display " + std::to_string(c.select);
    expect_colour(picture.at(10, 10), c.left_colour, which + " left");
    expect_colour(picture.at(picture.width - 10, 1070), c.right_colour, which + " right");
  }
  // The pointer maps into the selected display.
  EXPECT_EQ(map_pointer(0.5, 0.5, {960, 0, 960, 1080}), std::make_pair(1440, 540));
}

TEST(ScreenPictures, CameraPictureReplacesTheScreen) {
  REQUIRE_X(x);
  ScreenCapture capture;
  std::vector<std::uint8_t> rgb(64 * 48 * 3, 200);
  const std::string jpeg = platform::encode_jpeg_rgb(rgb.data(), 64, 48, 80);
  capture.camera_frame = [&]() -> std::optional<std::string> { return jpeg; };
  for (int i = 0; i < 2; ++i) {  // sent on every tick, changed or not
    auto outcome = capture.capture_frame(1920);
    ASSERT_EQ(outcome.kind, CaptureOutcome::Kind::frame) << outcome.error;
    EXPECT_EQ(outcome.frame.jpeg, jpeg);
    EXPECT_EQ(outcome.frame.imageWidth, 64u);
    EXPECT_EQ(outcome.frame.rect, (DisplayRect{0, 0, 1920, 1080}));
  }
}

TEST(ScreenPictures, NoDisplayIsAnError) {
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  ::unsetenv("DISPLAY");
  ScreenCapture capture;
  auto outcome = capture.capture_frame(1920);
  EXPECT_EQ(outcome.kind, CaptureOutcome::Kind::error);
  EXPECT_EQ(outcome.error.rfind("读取显示器失败: ", 0), 0u) << outcome.error;
  EXPECT_THROW(capture.list_displays(), util::Error);
  if (old) ::setenv("DISPLAY", saved.c_str(), 1);
}

// ---- the host session ---------------------------------------------------------------------

constexpr const char* kPassword = "SECRET12";

struct StreamingHost {
  testing::FreshApp fresh;
  RemoteDesktopService& service;
  int fd = -1;
  std::unique_ptr<FrameReader> reader;

  StreamingHost() : service(RemoteDesktopService::of(fresh.app())) {
    auto& store = SettingsStore::of(fresh.app());
    RemoteDesktopSettings s = store.load();
    s.listenPort = 0;
    s.password = kPassword;
    s.unattended = true;
    s.passwordMode = "fixed";  // a viewer may come again with the same password
    s.frameIntervalMs = 50;
    store.store(s);
    service.host_start(true);
    connect();
  }
  // A viewer's connection of its own, the one before it closed.
  void connect() {
    if (fd >= 0) ::close(fd);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(service.listening_port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    reader = std::make_unique<FrameReader>(fd);
    send(msg::Hello{"111222333", "viewer", kPassword, false});
  }
  ~StreamingHost() {
    service.host_stop();
    ::close(fd);
  }
  void send(const DesktopMessage& m) { write_desktop_frame(fd, m); }
  std::optional<DesktopMessage> next(std::chrono::milliseconds timeout = 5s) {
    return reader->read_for(timeout);
  }
  // The next frame's picture, skipping other messages; empty when none came in time.
  Decoded next_frame(std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (!m) break;
      if (auto* f = std::get_if<msg::Frame>(&*m)) {
        Decoded d = decode(util::base64_decode(f->jpeg_base64));
        EXPECT_EQ(static_cast<std::uint32_t>(d.width), f->width);
        EXPECT_EQ(static_cast<std::uint32_t>(d.height), f->height);
        return d;
      }
    }
    return {};
  }
};

TEST(HostScreenStream, ViewerReceivesTheDisplaysThenFramesOnlyWhenTheScreenChanges) {
  REQUIRE_X(x);
  ASSERT_TRUE(x_tool({"xsetroot", "-solid", "#00ff00"}));
  StreamingHost host;
  auto accepted = host.next();
  ASSERT_TRUE(accepted && std::holds_alternative<msg::Accepted>(*accepted));
  auto displays = host.next();
  ASSERT_TRUE(displays && std::holds_alternative<msg::Displays>(*displays));
  EXPECT_EQ(encode_message(*displays).find(R"("width":1920,"height":1080,"primary")") ==
                std::string::npos,
            false)
      << encode_message(*displays);

  Decoded first = host.next_frame();
  ASSERT_EQ(first.width, 1920);
  expect_colour(first.at(100, 100), {0, 255, 0}, "first frame");
  // Nothing changes on the screen: several ticks pass without a frame.
  EXPECT_FALSE(host.next(400ms));

  ASSERT_TRUE(x_tool({"xsetroot", "-solid", "#ffffff"}));
  Decoded changed = host.next_frame();
  ASSERT_EQ(changed.width, 1920);
  expect_colour(changed.at(1900, 1000), {255, 255, 255}, "after the change");

  // The viewer's quality request: 100 pixels counts as the 320 minimum.
  host.send(msg::Quality{100, 60});
  ASSERT_TRUE(x_tool({"xsetroot", "-solid", "#202020"}));
  Decoded small = host.next_frame();
  EXPECT_EQ(small.width, 320);
  EXPECT_EQ(small.height, 180);

  host.send(msg::SelectDisplay{Usize{3}});  // answered with the list again
  bool listed = false;
  for (int i = 0; i < 5 && !listed; ++i) {
    auto m = host.next(2s);
    listed = m && std::holds_alternative<msg::Displays>(*m);
  }
  EXPECT_TRUE(listed);
}

TEST(HostScreenStream, WhiteboardStrokesAreDrawnIntoThePicturesSent) {
  REQUIRE_X(x);
  ASSERT_TRUE(x_tool({"xsetroot", "-solid", "#ffffff"}));
  StreamingHost host;
  Decoded plain = host.next_frame();
  ASSERT_EQ(plain.width, 1920);
  expect_colour(plain.at(960, 540), {255, 255, 255}, "before the stroke");

  // The screen itself stays the same: the stroke alone makes the next picture.
  host.send(msg::White{{{0.1, 0.5}, {0.9, 0.5}}, false});
  Decoded drawn = host.next_frame();
  ASSERT_EQ(drawn.width, 1920);
  const Rgb on_line = drawn.at(960, 540);
  EXPECT_GT(on_line.r, 180) << on_line.r << "," << on_line.g << "," << on_line.b;
  EXPECT_LT(on_line.g, 120) << on_line.r << "," << on_line.g << "," << on_line.b;
  expect_colour(drawn.at(960, 300), {255, 255, 255}, "away from the stroke");
}

TEST(HostScreenStream, ViewerInputMovesAndClicksThePointer) {
  REQUIRE_X(x);
  StreamingHost host;
  ASSERT_TRUE(host.next_frame().width > 0);  // the display's rectangle is known from here
  host.send(msg::Input{"move", 0.25, 0.5, "", "", ""});
  EXPECT_TRUE(eventually([] { return mouse_location() == std::make_pair(480, 540); }))
      << mouse_location().first << "," << mouse_location().second;
  host.send(msg::Input{"down", 0.75, 0.1, "left", "", ""});
  host.send(msg::Input{"up", 0.75, 0.1, "left", "", ""});
  EXPECT_TRUE(eventually([] { return mouse_location() == std::make_pair(1440, 108); }));
  // A key the table does not know is reported on the host, not sent to the viewer.
  host.send(msg::Input{"down-key", 0, 0, "", "F5", ""});
  auto error = host.fresh.events().wait_for("remote-desktop:error");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->payload, "\"不支持的按键: F5\"");
  // Typing and keys, a character off the keyboard map included, go through without errors.
  host.send(msg::Input{"text", 0, 0, "", "", "Hé\n"});
  host.send(msg::Input{"down-key", 0, 0, "", "Shift", ""});
  EXPECT_TRUE(eventually([] { return key_is_down(XK_Shift_L); }));
  // A view-only session drops the input.
  host.send(msg::ViewOnly{true});
  host.send(msg::Input{"move", 0, 0, "", "", ""});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(mouse_location(), std::make_pair(1440, 108));
  // The session's end releases the key the viewer held.
  host.send(msg::Bye{});
  EXPECT_TRUE(eventually([] { return !key_is_down(XK_Shift_L); }));
  EXPECT_EQ(errors_of(host.fresh), (std::vector<std::string>{"\"不支持的按键: F5\""}));
}

// Until a session's first picture the display's rectangle is unknown: input is refused with
// "屏幕尺寸无效" on the host and never reaches the screen (once mapped into a 1x1 rectangle, it
// moved the pointer to the corner). After a picture it is mapped into the display.
TEST(HostScreenStream, InputBeforeTheFirstPictureIsRefusedAndNeverReachesTheScreen) {
  REQUIRE_X(x);
  ASSERT_TRUE(x_tool({"xdotool", "mousemove", "700", "300"}));
  StreamingHost host;
  ASSERT_TRUE(host.next_frame().width > 0);
  host.send(msg::Input{"move", 0.25, 0.5, "", "", ""});
  EXPECT_TRUE(eventually([] { return mouse_location() == std::make_pair(480, 540); }))
      << mouse_location().first << "," << mouse_location().second;
  // The next session, without pictures: its first input comes before any picture.
  host.send(msg::Bye{});
  try {
    for (int i = 0; i < 100 && host.next(2s); ++i) {
    }
  } catch (const util::Error&) {  // the host closed the connection: the session has ended
  }
  host.service.stream_screen = false;
  host.connect();
  auto accepted = host.next();
  ASSERT_TRUE(accepted && std::holds_alternative<msg::Accepted>(*accepted))
      << (accepted ? encode_message(*accepted) : "nothing");
  for (const char* action : {"move", "down", "up"})
    host.send(msg::Input{action, 0.75, 0.75, "left", "", ""});
  host.send(msg::Input{"down-key", 0, 0, "", "Shift", ""});
  EXPECT_TRUE(eventually([&] { return errors_of(host.fresh).size() >= 4; }));
  // Each was refused as it came, before the input thread could have it.
  EXPECT_EQ(errors_of(host.fresh), std::vector<std::string>(4, "\"屏幕尺寸无效\""));
  EXPECT_EQ(mouse_location(), std::make_pair(480, 540));
  EXPECT_FALSE(key_is_down(XK_Shift_L));
}

TEST(HostScreenStream, NoDisplayGivesOneErrorAndTheSessionGoesOn) {
  const char* old = std::getenv("DISPLAY");
  std::string saved = old ? old : "";
  ::unsetenv("DISPLAY");
  {
    StreamingHost host;
    auto accepted = host.next();
    ASSERT_TRUE(accepted && std::holds_alternative<msg::Accepted>(*accepted));
    auto error = host.next();  // no display list, then the capture's failure
    ASSERT_TRUE(error);
    EXPECT_EQ(encode_message(*error).rfind(R"({"type":"error","message":"读取显示器失败: )", 0), 0u)
        << encode_message(*error);
    EXPECT_TRUE(host.fresh.events().wait_for("remote-desktop:error"));
    host.send(msg::Chat{"still here"});
    EXPECT_TRUE(host.fresh.events().wait_for("remote-desktop:chat"));
    EXPECT_FALSE(host.next(300ms));  // no further pictures or errors
  }
  if (old) ::setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace halcyra::remote_desktop
