#include "net/network_commands.hpp"

#include "net/http/http_commands.hpp"
#include "net/ws/ws_commands.hpp"

namespace halcyra::net {

void register_network_commands(ipc::CommandTable& table) {
  http::register_http_commands(table);
  ws::register_ws_commands(table);
}

}  // namespace halcyra::net
