// Wireless debugging: the services a device announces over mDNS (as adb lists them), pairing
// with the device's code, connecting and disconnecting. Each step is one or more adb runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "features/scrcpy_link/reply.hpp"
#include "json/record.hpp"

namespace halcyra::scrcpy_link {

struct MdnsServiceEntry {
  std::string name;
  std::string serviceType;
  std::string address;
};

// The services of one "adb mdns services" listing, in line order. Never fails.
std::vector<MdnsServiceEntry> parse_mdns_services(const std::string& text);

struct AdbTarget {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
};

LinkReply link_mdns(app::App& app, const AdbTarget& target);
LinkReply adb_pair(app::App& app, const AdbTarget& target, const std::string& address,
                   const std::string& code);
LinkReply adb_connect_parse(app::App& app, const AdbTarget& target, const std::string& address);
LinkReply link_disconnect(app::App& app, const AdbTarget& target, const std::string& address);
// The address of the first announced service whose type or name holds the wanted type; throws
// util::Error "等待 TYPE 超时。" once limit has passed (looks every `pause`).
std::string wait_mdns_service(app::App& app, const AdbTarget& target, const std::string& wanted,
                              std::chrono::seconds limit,
                              std::chrono::milliseconds pause = std::chrono::seconds(2));
LinkReply adb_pair_discover(app::App& app, const AdbTarget& target, const std::string& code);

}  // namespace halcyra::scrcpy_link

HALCYRA_RECORD(halcyra::scrcpy_link::MdnsServiceEntry, "MdnsServiceEntry",
               field("name", &T::name), field("serviceType", &T::serviceType),
               field("address", &T::address));
