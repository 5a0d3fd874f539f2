#include "features/scrcpy/tcpip.hpp"

#include <chrono>
#include <thread>

#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::scrcpy {

using namespace std::chrono_literals;

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  auto lines = util::split(text, '\n');
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return lines;
}

bool is_usb_serial(const std::string& s) {
  return !is_network_serial(s) && s.rfind("emulator-", 0) != 0;
}

void ignore(const AdbContext& context, const std::vector<std::string>& args) {
  try {
    context.run(args);
  } catch (const util::Error&) {
  }
}

void connect_target(const AdbContext& context, const std::string& target) {
  auto output = context.run({"connect", target});
  auto lowered = util::to_ascii_lower(output);
  for (const char* word : {"failed", "cannot", "unable"})
    if (lowered.find(word) != std::string::npos)
      throw util::Error(std::string(util::trim_unicode(output)));
}

std::string enable_tcpip_and_connect(const AdbContext& context, const std::string& serial,
                                     std::uint16_t port) {
  std::optional<std::string> address;
  try {
    address = address_from_interface_list(
        context.run({"-s", serial, "shell", "ip", "-f", "inet", "addr", "show", "wlan0"}));
  } catch (const util::Error&) {
  }
  if (!address) {
    try {
      address = address_from_route(
          context.run({"-s", serial, "shell", "ip", "-4", "route", "get", "1.1.1.1"}));
    } catch (const util::Error&) {
    }
  }
  if (!address) throw util::Error("读不到设备的 Wi-Fi 地址。请确认手机已连接 Wi-Fi。");
  context.run({"-s", serial, "tcpip", std::to_string(port)});
  std::this_thread::sleep_for(1s);
  auto target = *address + ":" + std::to_string(port);
  connect_target(context, target);
  return target;
}

void wait_for_device_state(const AdbContext& context, const std::string& endpoint,
                           std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  std::string state = "离线";
  for (;;) {
    if (std::chrono::steady_clock::now() - start >= limit)
      throw util::Error("已经连到 " + endpoint + "，但设备仍是" + state +
                        "。无线调试端口变了。请在手机上关掉再打开无线调试，然后重新点无线。");
    try {
      for (const auto& d : parse_adb_devices(context.run({"devices"}))) {
        if (d.serial != endpoint) continue;
        if (d.state == "device") return;
        if (d.state == "unauthorized") throw util::Error("手机还没有允许这台电脑调试。请在手机上点允许。");
        state = d.state;
        break;
      }
    } catch (const util::Error& e) {
      if (std::string(e.what()) == "手机还没有允许这台电脑调试。请在手机上点允许。") throw;
    }
    std::this_thread::sleep_for(400ms);
  }
}

std::string connect_via_mdns(const AdbContext& context) {
  try {
    for (const auto& d : parse_adb_devices(context.run({"devices"})))
      if (d.state == "offline" && is_network_serial(d.serial))
        ignore(context, {"disconnect", d.serial});
  } catch (const util::Error&) {
  }
  bool pairing = false;
  std::optional<std::string> endpoint;
  for (int scan = 0; scan < 4 && !endpoint; ++scan) {
    if (scan > 0) std::this_thread::sleep_for(2s);
    auto output = context.run({"mdns", "services"});
    if (!pairing && find_mdns_service(output, "adb-tls-pairing")) pairing = true;
    endpoint = find_mdns_service(output, "adb-tls-connect");
  }
  if (!endpoint)
    throw util::Error(pairing ? "手机正在等待配对。请输入手机上的 6 位配对码。"
                              : "没有发现无线调试设备。请确认手机和电脑在同一 Wi-Fi，并已打开无线调试。");
  ignore(context, {"disconnect", *endpoint});
  try {
    connect_target(context, *endpoint);
  } catch (const util::Error& e) {
    throw util::Error(std::string(e.what()) + (pairing ? "。请输入手机上的 6 位配对码。" : ""));
  }
  try {
    wait_for_device_state(context, *endpoint, 8s);
    return *endpoint;
  } catch (const util::Error&) {
  }
  ignore(context, {"reconnect", *endpoint});
  try {
    wait_for_device_state(context, *endpoint, 4s);
    return *endpoint;
  } catch (const util::Error&) {
    ignore(context, {"disconnect", *endpoint});
    throw;
  }
}

}  // namespace

bool is_network_serial(std::string_view serial) {
  return serial.find(':') != std::string_view::npos;
}

std::vector<std::string> online_device_serials(std::vector<AdbDevice> devices) {
  std::vector<std::string> out;
  for (auto& d : devices)
    if (d.state == "device") out.push_back(std::move(d.serial));
  return out;
}

std::optional<std::string> find_mdns_service(std::string_view output, std::string_view type) {
  std::optional<std::string> fallback;
  for (auto line : lines_of(output)) {
    auto fields = util::split_ascii_whitespace(line);
    if (fields.size() < 3 || fields[1].find(type) == std::string::npos) continue;
    const auto& candidate = fields.back();
    if (candidate.find(':') == std::string::npos) continue;
    if (candidate.find('.') != std::string::npos) return candidate;
    fallback = candidate;
  }
  return fallback;
}

std::optional<std::string> address_from_interface_list(std::string_view output) {
  for (auto raw : lines_of(output)) {
    auto line = util::trim_unicode(raw);
    if (line.substr(0, 5) != "inet ") continue;
    auto rest = line.substr(5);
    auto candidate = std::string(util::trim_unicode(rest.substr(0, rest.find('/'))));
    if (candidate.find('.') != std::string::npos && candidate.rfind("127.", 0) != 0)
      return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> address_from_route(std::string_view output) {
  for (auto line : lines_of(output)) {
    auto fields = util::split_ascii_whitespace(line);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] != "src") continue;
      if (i + 1 == fields.size()) return std::nullopt;
      if (fields[i + 1].find('.') != std::string::npos) return fields[i + 1];
      ++i;
    }
  }
  return std::nullopt;
}

std::string switch_to_wireless(app::App& app, const TcpipRequest& r) {
  AdbContext context{adb::resolve_adb_path(app), adb::resolve_adb_server(r.adb_host, r.adb_port)};
  if (auto address = r.address ? std::string(util::trim_unicode(*r.address)) : std::string();
      !address.empty()) {
    const bool disconnect_first = address.front() == '+';
    std::string_view rest = address;
    while (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    std::string target(util::trim_unicode(rest));
    if (target.empty()) throw util::Error("无线地址是空的。");
    if (target.find(':') == std::string::npos) target += ":" + std::to_string(r.port);
    if (disconnect_first) context.run({"disconnect", target});
    context.run({"connect", target});
    return target;
  }
  auto online = online_device_serials(parse_adb_devices(context.run({"devices"})));
  std::optional<std::string> wanted;
  if (r.serial) {
    auto t = util::trim_unicode(*r.serial);
    if (!t.empty()) wanted = std::string(t);
  }
  if (wanted) {
    for (const auto& s : online) {
      if (s != *wanted) continue;
      if (is_usb_serial(s)) return enable_tcpip_and_connect(context, s, r.port);
      if (is_network_serial(s)) return s;
    }
    return connect_via_mdns(context);
  }
  for (const auto& s : online)
    if (is_usb_serial(s)) return enable_tcpip_and_connect(context, s, r.port);
  return connect_via_mdns(context);
}

}  // namespace halcyra::scrcpy
