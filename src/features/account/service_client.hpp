// The account service as this back end reaches it: its settings (base address, client id and
// secret, time-outs, the local callback address) and one JSON POST to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "net/http/curl_transfer.hpp"

namespace halcyra::account {

struct AccountServiceSettings {
  std::string base_url;  // scheme and host, no trailing slash
  std::string client_id = "ferrowind";
  std::string client_secret;  // never logged or shown
  long connect_timeout_ms = 8000;
  long total_timeout_ms = 15000;

  // The base address from HALCYRA_ACCOUNT_URL (else the product's), the client secret from
  // HALCYRA_ACCOUNT_CLIENT_SECRET (else the product's own).
  static AccountServiceSettings current();
};

inline constexpr std::uint16_t kOAuthCallbackPort = 48291;
// The callback listener's port: HALCYRA_OAUTH_CALLBACK_PORT when set (tests run many at
// once), else 48291.
std::uint16_t oauth_callback_port();
// "127.0.0.1:PORT".
std::string oauth_callback_host_port();

// POSTs body as application/json to url with the extra header lines. A connect time-out of
// 0 leaves libcurl's default.
net::http::TransferResult post_json(const std::string& url, const std::string& body,
                                    const std::vector<std::string>& headers,
                                    long connect_timeout_ms, long total_timeout_ms);

// Members of a service answer: the string, or none when the value is not an object, the
// member is missing or is not a string.
std::optional<std::string> member_string(const json::Json& object, std::string_view key);
std::string member_text(const json::Json& object, std::string_view key,
                        std::string_view fallback = "");
// A JSON integer that fits a signed 64-bit value (no fraction, no exponent), else none.
std::optional<std::int64_t> member_i64(const json::Json& object, std::string_view key);

}  // namespace halcyra::account
