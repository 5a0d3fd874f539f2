#pragma once

#include <functional>

#include "net/http/executor.hpp"

namespace halcyra::ipc {
class CommandTable;
}

namespace halcyra::net::http {

// Registers the request, runs it as a task of its own through spawn and waits for its
// record (the cancellation record when it is aborted). Throws CommandError("HTTP 锁异常").
HttpResponseRecord send_request(const HttpRequestOptions& options,
                                const std::function<void(std::function<void()>)>& spawn);

void register_http_commands(ipc::CommandTable& table);

}  // namespace halcyra::net::http
