#include "features/account/service_client.hpp"

#include <cstdlib>
#include <limits>

#include "json/integers.hpp"
#include "net/http/executor.hpp"
#include "util/text_parse.hpp"

namespace halcyra::account {

AccountServiceSettings AccountServiceSettings::current() {
  AccountServiceSettings settings;
  settings.base_url = net::http::account_service_base_url();
  while (!settings.base_url.empty() && settings.base_url.back() == '/')
    settings.base_url.pop_back();
  const char* secret = std::getenv("HALCYRA_ACCOUNT_CLIENT_SECRET");
  settings.client_secret = secret && *secret ? secret : "fw7Kq2-Xm9LpR-3vTn8Z";
  return settings;
}

std::uint16_t oauth_callback_port() {
  // 0 lets the system pick a free port.
  if (auto port = util::integer_setting_from_env("HALCYRA_OAUTH_CALLBACK_PORT", 0, 65535))
    return static_cast<std::uint16_t>(*port);
  return kOAuthCallbackPort;
}

std::string oauth_callback_host_port() {
  return "127.0.0.1:" + std::to_string(oauth_callback_port());
}

net::http::TransferResult post_json(const std::string& url, const std::string& body,
                                    const std::vector<std::string>& headers,
                                    long connect_timeout_ms, long total_timeout_ms) {
  net::http::CurlHandle handle;
  handle.set_url(url);
  handle.set_body(body);
  if (connect_timeout_ms > 0) handle.set_connect_timeout_ms(std::uint32_t(connect_timeout_ms));
  handle.set_timeout_ms(std::uint32_t(total_timeout_ms));
  handle.add_header("Content-Type: application/json");
  for (const auto& line : headers) handle.add_header(line);
  return handle.perform();
}

std::optional<std::string> member_string(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const json::Json* value = json::find_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string member_text(const json::Json& object, std::string_view key, std::string_view fallback) {
  auto text = member_string(object, key);
  return text ? *text : std::string(fallback);
}

std::optional<std::int64_t> member_i64(const json::Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const json::Json* value = json::find_member(object, key);
  if (!value) return std::nullopt;
  return json::integer_as_i64(*value);
}

}  // namespace halcyra::account
