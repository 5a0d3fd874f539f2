// The console's local HTTP API: on the first free port of 53070..53129 on 127.0.0.1 only, its
// port and bearer token published owner-only in "cli-auth.json", device and task routes with
// a fixed envelope and CORS headers, and the scheduler ticking every 30 seconds while it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "features/scrcpy_link/reply.hpp"

namespace halcyra::scrcpy_link {

inline constexpr std::uint16_t kLinkHttpFirstPort = 53070;
inline constexpr int kLinkHttpPortCount = 60;

// 64 lower-case hexadecimal digits from two random UUIDs.
std::string make_link_token();
// The "Authorization" value is exactly "Bearer " and the token (compared in constant time);
// a value with a byte outside tab and visible ASCII never is.
bool check_bearer_token(const std::optional<std::string_view>& authorization,
                        std::string_view token);
// Writes {"port":N,"token":"..."} compactly, owner-only. Throws util::Error.
void write_cli_auth(app::App& app, std::uint16_t port, const std::string& token);

// Starts the API (or answers the running one's port and token) and stops it.
LinkReply link_http_start(app::App& app);
LinkReply link_http_stop(app::App& app);

}  // namespace halcyra::scrcpy_link
