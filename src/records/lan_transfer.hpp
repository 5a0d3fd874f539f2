// State of the LAN-transfer receiving side as the front end reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace halcyra::records {

// visualIds is not stored: the writer derives one identifier per local address so the two
// lists can never disagree.
struct ReceiveServerState {
  bool online = false;
  std::string alias;
  std::uint16_t port = 0;
  std::vector<std::string> local_ips;
  // The pending incoming request, already written by its own record; none when nothing is
  // pending.
  std::optional<json::Json> incoming;
};

// "#" and the part of the address after its last dot (the whole text when it has no dot),
// "#0" when that part is empty.
std::string receive_visual_id(std::string_view address);

// {"online","alias","port","localIps","visualIds","incoming"}; incoming null when absent.
json::Json write_receive_server_state(const ReceiveServerState& state);

}  // namespace halcyra::records
