#include "features/scrcpy_link/wireless.hpp"

#include <algorithm>
#include <thread>

#include "features/adb/adb.hpp"
#include "util/error.hpp"
#include "util/text.hpp"
#include "util/text_parse.hpp"

namespace halcyra::scrcpy_link {

namespace {

std::string trimmed(std::string_view text) { return std::string(util::trim_unicode(text)); }
bool blank(const std::string& text) { return util::trim_unicode(text).empty(); }

bool is_space(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' ||
         c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::string> fields_of(std::string_view line) {
  std::vector<std::string> fields;
  std::string current;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t next = pos;
    const char32_t c = util::decode_utf8(line, next);
    if (is_space(c)) {
      if (!current.empty()) fields.push_back(std::move(current));
      current.clear();
    } else {
      current.append(line.substr(pos, next - pos));
    }
    pos = next;
  }
  if (!current.empty()) fields.push_back(std::move(current));
  return fields;
}

bool six_digits(const std::string& code) {
  return code.size() == 6 &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string ascii_lower(std::string text) {
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

adb::AdbRun run(app::App& app, const AdbTarget& target, const std::vector<std::string>& args) {
  return adb::adb_runner(app, target.host, target.port, args);
}

}  // namespace

std::vector<MdnsServiceEntry> parse_mdns_services(const std::string& text) {
  std::vector<MdnsServiceEntry> entries;
  for (auto raw : util::split(text, '\n')) {
    const std::string line = trimmed(raw);
    if (line.empty()) continue;
    if (ascii_lower(line.substr(0, 7)) == "list of") continue;
    auto fields = fields_of(line);
    if (fields.size() < 3 || fields.back().find(':') == std::string::npos) continue;
    entries.push_back({fields[0], fields[1], fields.back()});
  }
  return entries;
}

LinkReply link_mdns(app::App& app, const AdbTarget& target) {
  try {
    const auto entries =
        parse_mdns_services(adb::adb_output_text(run(app, target, {"mdns", "services"})));
    return link_data_reply(json::encode(entries));
  } catch (const util::Error& e) {
    return link_error_reply(e.what());
  }
}

LinkReply adb_pair(app::App& app, const AdbTarget& target, const std::string& address_in,
                   const std::string& code_in) {
  const auto address = trimmed(address_in);
  const auto code = trimmed(code_in);
  if (address.empty() || address.find(':') == std::string::npos)
    return link_error_reply("配对地址必须是 主机:端口。");
  if (!six_digits(code)) return link_error_reply("配对码必须是 6 位数字。");
  try {
    const auto result = run(app, target, {"pair", address, code});
    const auto text = adb::adb_output_text(result);
    if (text.find("Successfully paired") != std::string::npos) return link_ok_reply(text);
    if (!blank(text)) return link_error_reply(text);
    return link_error_reply("配对失败，退出码 " + adb::exit_status_text(result.exit_code));
  } catch (const util::Error& e) {
    return link_error_reply(e.what());
  }
}

LinkReply adb_connect_parse(app::App& app, const AdbTarget& target, const std::string& address_in) {
  const auto address = trimmed(address_in);
  const auto colon = address.rfind(':');
  if (address.empty() || colon == std::string::npos ||
      !util::parse_decimal_uint64(std::string_view(address).substr(colon + 1), 65535))
    return link_error_reply("连接地址必须是 主机:端口。");
  try {
    const auto result = run(app, target, {"connect", address});
    const auto text = adb::adb_output_text(result);
    const auto lower = ascii_lower(text);
    if (lower.find("failed") != std::string::npos || lower.find("cannot") != std::string::npos ||
        lower.find("unable") != std::string::npos)
      return link_error_reply(text);
    if (result.exit_code != 0 && lower.find("connected") == std::string::npos)
      return link_error_reply(blank(text) ? "连接失败，退出码 " + adb::exit_status_text(result.exit_code)
                                          : text);
    return link_ok_reply(blank(text) ? "已连接。" : text);
  } catch (const util::Error& e) {
    return link_error_reply(e.what());
  }
}

LinkReply link_disconnect(app::App& app, const AdbTarget& target, const std::string& address_in) {
  const auto address = trimmed(address_in);
  if (address.empty()) return link_error_reply("缺少要断开的地址。");
  try {
    const auto result = run(app, target, {"disconnect", address});
    const auto text = adb::adb_output_text(result);
    if (result.exit_code == 0) return link_ok_reply(blank(text) ? "已断开。" : text);
    return link_error_reply(blank(text) ? "断开失败，退出码 " + adb::exit_status_text(result.exit_code)
                                        : text);
  } catch (const util::Error& e) {
    return link_error_reply(e.what());
  }
}

std::string wait_mdns_service(app::App& app, const AdbTarget& target, const std::string& wanted,
                              std::chrono::seconds limit, std::chrono::milliseconds pause) {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    for (const auto& e :
         parse_mdns_services(adb::adb_output_text(run(app, target, {"mdns", "services"}))))
      if (e.serviceType.find(wanted) != std::string::npos ||
          e.name.find(wanted) != std::string::npos)
        return e.address;
    if (std::chrono::steady_clock::now() - start >= limit)
      throw util::Error("等待 " + wanted + " 超时。");
    std::this_thread::sleep_for(pause);
  }
}

LinkReply adb_pair_discover(app::App& app, const AdbTarget& target, const std::string& code_in) {
  const auto code = trimmed(code_in);
  if (!six_digits(code)) return link_error_reply("配对码必须是 6 位数字。");
  try {
    const auto pairing =
        wait_mdns_service(app, target, "adb-tls-pairing", std::chrono::seconds(60));
    auto paired = adb_pair(app, target, pairing, code);
    if (!paired.success) return paired;
    const auto connect =
        wait_mdns_service(app, target, "adb-tls-connect", std::chrono::seconds(30));
    return adb_connect_parse(app, target, connect);
  } catch (const util::Error& e) {
    return link_error_reply(e.what());
  }
}

}  // namespace halcyra::scrcpy_link
