// Device actions of the console: display size and density, the adb connection's network
// mode, joining Wi-Fi, repeating an action on the other devices (follow mode) and the six
// checks of the computer's adb set-up. Each answers a LinkReply; refusals run no adb.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "features/scrcpy_link/reply.hpp"
#include "features/scrcpy_link/wireless.hpp"
#include "json/record.hpp"

namespace halcyra::scrcpy_link {

LinkReply query_display_metrics(app::App& app, const AdbTarget& target, const std::string& serial);
LinkReply reset_display_metrics(app::App& app, const AdbTarget& target, const std::string& serial);

// action "usb" or "tcpip" (exactly).
LinkReply switch_network_mode(app::App& app, const AdbTarget& target, const std::string& serial,
                              const std::string& action);
LinkReply join_wifi_network(app::App& app, const AdbTarget& target, const std::string& serial,
                            const std::string& ssid, const std::string& password);

struct FollowRequest {
  std::string serial;
  std::string kind;
  std::optional<std::int32_t> keycode;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::optional<std::int32_t> x2;
  std::optional<std::int32_t> y2;
  std::optional<std::string> text;
  std::optional<std::string> adbHost;
  std::optional<std::uint16_t> adbPort;
};

// The device shell command of the action. Throws util::Error with the refusal.
std::string follow_shell_command(const FollowRequest& request);
// How long one device may take to take an action: a hung device holds up neither the others
// for longer nor the reply for ever.
inline constexpr std::chrono::seconds kFollowSendLimit{5};
LinkReply follow_to_other_devices(app::App& app, const FollowRequest& request,
                                  std::chrono::milliseconds send_limit = kFollowSendLimit);

// The six steps: platform, adb file, adb version, server jar, port 5037, devices.
LinkReply diagnose_adb(app::App& app, const AdbTarget& target);

}  // namespace halcyra::scrcpy_link

HALCYRA_RECORD(halcyra::scrcpy_link::FollowRequest, "FollowRequest", field("serial", &T::serial),
               field("kind", &T::kind), field("keycode", &T::keycode), field("x", &T::x),
               field("y", &T::y), field("x2", &T::x2), field("y2", &T::y2),
               field("text", &T::text), field("adbHost", &T::adbHost),
               field("adbPort", &T::adbPort));
