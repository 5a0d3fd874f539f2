// The HTTP nodes: httpRequest (one request, the response kept as a record) and downloadFile
// (GET streamed into a file), both over the project's libcurl client, the transfer run on the
// blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/http/curl_transfer.hpp"
#include "features/rpa/runner.hpp"

namespace halcyra::rpa {

// "地址「url」必须以 http:// 或 https:// 开头" unless the address starts with either (lower case);
// the text names shown when given (the address with its credential placeholders).
void rpa_check_endpoint(std::string_view url,
                        std::optional<std::string_view> shown = std::nullopt);
// The time limit bounded to 1000..3600000 ms, as given to the client.
std::uint32_t rpa_http_timeout_ms(double requested);
// A client with the node's time limit and the workflow user agent "Ferrowind-RPA/1.0".
void rpa_http_client(net::http::CurlHandle& handle, std::uint32_t timeout_ms);

RpaNodeOutput rpa_http_nodes(RpaExecutionContext& context, const RpaNode& node);

}  // namespace halcyra::rpa
