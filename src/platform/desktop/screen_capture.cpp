#include "platform/desktop/screen_capture.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "platform/desktop/x11_connection.hpp"
#include "util/error.hpp"

namespace halcyra::platform {

#define HALCYRA_XEXT(name) HALCYRA_LAZY_FUNCTION(xext_library(), name)
#define HALCYRA_XRANDR(name) HALCYRA_LAZY_FUNCTION(xrandr_library(), name)

struct X11Screen::State {
  X11Connection connection;
  bool use_shm = false;
  // The shared-memory picture, made again when the grabbed size changes.
  XImage* shm_image = nullptr;
  XShmSegmentInfo segment{};
  // The last plain XGetImage picture.
  XImage* plain_image = nullptr;

  ~State() {
    release_shm();
    if (plain_image) XDestroyImage(plain_image);
  }

  void release_shm() {
    if (!shm_image) return;
    if (!connection.lost()) {
      HALCYRA_XEXT(XShmDetach)(connection.display(), &segment);
      HALCYRA_X(XSync)(connection.display(), False);
    }
    shm_image->data = nullptr;  // the segment's, detached below
    XDestroyImage(shm_image);
    ::shmdt(segment.shmaddr);
    shm_image = nullptr;
    segment = {};
  }

  // A shared-memory picture of that size, or none when the server cannot attach one (then
  // plain copies are used from here on).
  XImage* shm_picture(std::uint32_t width, std::uint32_t height) {
    if (shm_image && static_cast<std::uint32_t>(shm_image->width) == width &&
        static_cast<std::uint32_t>(shm_image->height) == height)
      return shm_image;
    release_shm();
    Display* d = connection.display();
    const int screen = DefaultScreen(d);
    XImage* image = HALCYRA_XEXT(XShmCreateImage)(d, DefaultVisual(d, screen),
                                                  DefaultDepth(d, screen), ZPixmap, nullptr,
                                                  &segment, width, height);
    if (!image) {
      use_shm = false;
      return nullptr;
    }
    segment.shmid = ::shmget(IPC_PRIVATE, static_cast<std::size_t>(image->bytes_per_line) *
                                              image->height, IPC_CREAT | 0600);
    if (segment.shmid < 0) {
      XDestroyImage(image);
      use_shm = false;
      return nullptr;
    }
    segment.shmaddr = image->data = static_cast<char*>(::shmat(segment.shmid, nullptr, 0));
    segment.readOnly = False;
    bool attached = false;
    if (segment.shmaddr != reinterpret_cast<char*>(-1)) {
      try {
        connection.checked("XShmAttach", [&] {
          attached = HALCYRA_XEXT(XShmAttach)(d, &segment) != 0;
        });
      } catch (const util::Error&) {
        attached = false;
      }
    }
    // Marked for removal at once: the segment goes when both sides have let go of it, even
    // if this process ends abruptly.
    ::shmctl(segment.shmid, IPC_RMID, nullptr);
    if (!attached) {
      if (segment.shmaddr != reinterpret_cast<char*>(-1)) ::shmdt(segment.shmaddr);
      image->data = nullptr;
      XDestroyImage(image);
      segment = {};
      use_shm = false;
      return nullptr;
    }
    shm_image = image;
    return image;
  }
};

X11Screen::X11Screen() : state_(std::make_unique<State>()) {
  auto query = HALCYRA_XEXT(XShmQueryExtension);
  state_->use_shm = query && query(state_->connection.display()) && HALCYRA_XEXT(XShmGetImage);
}

X11Screen::~X11Screen() = default;

bool X11Screen::shared_memory() const { return state_->use_shm; }

std::vector<ScreenMonitor> X11Screen::monitors() {
  X11Connection& c = state_->connection;
  Display* d = c.display();
  std::vector<ScreenMonitor> list;
  int event_base = 0, error_base = 0;
  auto query = HALCYRA_XRANDR(XRRQueryExtension);
  auto get = HALCYRA_XRANDR(XRRGetMonitors);
  if (query && get && query(d, &event_base, &error_base)) {
    int count = 0;
    XRRMonitorInfo* found = nullptr;
    c.checked("XRRGetMonitors", [&] { found = get(d, c.root(), True, &count); });
    for (int i = 0; found && i < count; ++i) {
      ScreenMonitor m;
      if (found[i].name != None) {
        if (char* name = HALCYRA_X(XGetAtomName)(d, found[i].name)) {
          m.name = name;
          HALCYRA_X(XFree)(name);
        }
      }
      m.x = found[i].x;
      m.y = found[i].y;
      m.width = found[i].width > 0 ? static_cast<std::uint32_t>(found[i].width) : 0;
      m.height = found[i].height > 0 ? static_cast<std::uint32_t>(found[i].height) : 0;
      m.primary = found[i].primary != 0;
      list.push_back(std::move(m));
    }
    if (found) HALCYRA_XRANDR(XRRFreeMonitors)(found);
    if (!list.empty()) return list;
  }
  const int screen = DefaultScreen(d);
  ScreenMonitor whole;
  whole.width = static_cast<std::uint32_t>(DisplayWidth(d, screen));
  whole.height = static_cast<std::uint32_t>(DisplayHeight(d, screen));
  whole.primary = true;
  list.push_back(whole);
  return list;
}

ScreenPixels X11Screen::grab(std::int32_t x, std::int32_t y, std::uint32_t width,
                             std::uint32_t height) {
  State& s = *state_;
  X11Connection& c = s.connection;
  Display* d = c.display();
  XImage* image = s.use_shm ? s.shm_picture(width, height) : nullptr;
  if (image) {
    bool ok = false;
    c.checked("XShmGetImage", [&] {
      ok = HALCYRA_XEXT(XShmGetImage)(d, c.root(), image, x, y, AllPlanes) != 0;
    });
    if (!ok) throw util::Error("XShmGetImage 失败");
  } else {
    if (s.plain_image) {
      XDestroyImage(s.plain_image);
      s.plain_image = nullptr;
    }
    c.checked("XGetImage", [&] {
      s.plain_image = HALCYRA_X(XGetImage)(d, c.root(), x, y, width, height, AllPlanes, ZPixmap);
    });
    if (!s.plain_image) throw util::Error("XGetImage 失败");
    image = s.plain_image;
  }
  if (image->bits_per_pixel != 32 || image->red_mask != 0xff0000 ||
      image->green_mask != 0xff00 || image->blue_mask != 0xff || image->byte_order != LSBFirst)
    throw util::Error("不支持的像素格式 (" + std::to_string(image->bits_per_pixel) + " 位)");
  return {static_cast<std::uint32_t>(image->width), static_cast<std::uint32_t>(image->height),
          static_cast<std::size_t>(image->bytes_per_line),
          reinterpret_cast<const std::uint8_t*>(image->data)};
}

}  // namespace halcyra::platform
