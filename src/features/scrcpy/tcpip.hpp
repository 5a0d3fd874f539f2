// Bringing a device onto adb over the network: connect to an address, switch a USB device to
// TCP/IP and connect to its Wi-Fi address, or connect a wireless-debugging device found by mDNS.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "features/scrcpy/devices.hpp"

namespace halcyra::scrcpy {

struct TcpipRequest {
  std::optional<std::string> serial;
  std::uint16_t port = 5555;
  std::optional<std::string> address;
  std::optional<std::string> adb_host;
  std::optional<std::uint16_t> adb_port;
};

// The network serial now connected. Throws util::Error with the user's text.
std::string switch_to_wireless(app::App& app, const TcpipRequest& request);

bool is_network_serial(std::string_view serial);
std::vector<std::string> online_device_serials(std::vector<AdbDevice> devices);
// The endpoint of the first announced service of that type (one with a "." preferred).
std::optional<std::string> find_mdns_service(std::string_view output, std::string_view type);
// The Wi-Fi address from "ip addr show wlan0", else from "ip route get" output.
std::optional<std::string> address_from_interface_list(std::string_view output);
std::optional<std::string> address_from_route(std::string_view output);

}  // namespace halcyra::scrcpy
