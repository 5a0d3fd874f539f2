// The workflows' desktop family (screen templates and the real mouse) and Android family (adb),
// plugged into the node executor through RpaNodeFamilies. Each call into the screen or adb
// services runs on the blocking pool; the run's stop signal is looked at before each one, and
// a template wait looks at it between slices of about a second.
#pragma once

#include <optional>
#include <string>

#include "features/rpa/runner.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::rpa_triggers {

// screenImageExists, screenImageWait, screenImageClick, screenImageHover, screenImageDrag,
// realMouseMove, realMouseClick, realMouseDrag, realMouseScroll; none for the list's other kinds.
std::optional<rpa::RpaNodeOutput> rpa_desktop_nodes(rpa::RpaExecutionContext& context,
                                                    const rpa::RpaNode& node);
// mobileTap, mobileLongPress, mobileSwipe, mobileInputText, mobileKeyEvent, mobileLaunchApp,
// mobileStopApp, mobileOpenUrl, mobileShell, mobileCurrentApp, mobileScreenshot; none for the
// list's other kinds.
std::optional<rpa::RpaNodeOutput> rpa_mobile_nodes(rpa::RpaExecutionContext& context,
                                                   const rpa::RpaNode& node);
// The gestures at the node's `x`, `y`: "tap", and "longPress" (800 ms in place); any other
// gesture fails with "手势不支持：" and its name.
void rpa_mobile_point_action(rpa::RpaExecutionContext& context, const rpa::RpaNode& node,
                             const std::string& gesture);

// Installs both families into the app's node executor.
void install_device_node_families(app::App& app);

}  // namespace halcyra::rpa_triggers
