// Listening to a tab's network traffic: start and stop capture, take the first recorded
// response that matches, wait on the socket for one, and wait until no request is in flight.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "features/browser_cdp/session.hpp"

namespace halcyra::browser_cdp {

// The first entry whose URL contains url_pattern (empty: any) and whose method equals
// method_pattern ignoring ASCII case (empty or "*": any), removed from the log.
std::optional<json::Json> network_take_match(CdpSession& session, const std::string& url_pattern,
                                             const std::string& method_pattern);
// Capture on with an empty log, then "Network.enable"; a failed enable turns it off again.
void network_start(CdpSession& session, const std::string& filter);
// Capture off, log emptied, "Network.disable" (its outcome ignored).
void network_stop(CdpSession& session) noexcept;
// "等待网络请求超时" / "流程已停止".
json::Json network_wait_request(CdpSession& session, const std::string& url_pattern,
                                const std::string& method_pattern, std::uint64_t timeout_ms,
                                std::stop_token stop);
// No request in flight for 500 ms. "等待网络空闲超时" / "流程已停止".
void network_wait_idle(CdpSession& session, std::uint64_t timeout_ms, std::stop_token stop);

}  // namespace halcyra::browser_cdp
