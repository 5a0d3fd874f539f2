#include "platform/desktop/display_power.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/dpms.h>

#include "platform/desktop/x11_connection.hpp"
#include "util/error.hpp"

namespace halcyra::platform {

namespace {

#define HALCYRA_DPMS(name) HALCYRA_LAZY_FUNCTION(xext_library(), name)

class X11DisplayPower final : public DisplayPower {
 public:
  X11DisplayPower() {
    Display* display = connection_.display();
    int event_base = 0;
    int error_base = 0;
    auto query = HALCYRA_DPMS(DPMSQueryExtension);
    if (!query || !HALCYRA_DPMS(DPMSForceLevel)) throw util::Error("找不到 X11 库 libXext.so.6");
    if (!query(display, &event_base, &error_base))
      throw util::Error("显示服务器没有 DPMS 扩展");
    if (!HALCYRA_DPMS(DPMSCapable)(display)) throw util::Error("显示器不支持 DPMS");
    CARD16 level = 0;
    BOOL enabled = False;
    connection_.checked("读取显示器电源状态", [&] {
      HALCYRA_DPMS(DPMSInfo)(display, &level, &enabled);
    });
    was_enabled_ = enabled == True;
  }

  void force_off() override {
    Display* display = connection_.display();
    connection_.checked("关闭显示器", [&] {
      HALCYRA_DPMS(DPMSEnable)(display);
      HALCYRA_DPMS(DPMSForceLevel)(display, DPMSModeOff);
    });
  }

  void restore() override {
    Display* display = connection_.display();
    connection_.checked("打开显示器", [&] {
      HALCYRA_DPMS(DPMSForceLevel)(display, DPMSModeOn);
      if (!was_enabled_) HALCYRA_DPMS(DPMSDisable)(display);
    });
  }

 private:
  X11Connection connection_;
  bool was_enabled_ = false;
};

}  // namespace

std::unique_ptr<DisplayPower> open_display_power() {
  return std::make_unique<X11DisplayPower>();
}

}  // namespace halcyra::platform
