#include "records/lan_transfer.hpp"

#include "json/record.hpp"

namespace halcyra::records {

namespace {

// The state as written: the stored fields with the identifiers derived from the addresses.
struct ReceiveServerStateReply {
  bool online = false;
  std::string alias;
  std::uint16_t port = 0;
  std::vector<std::string> local_ips;
  std::vector<std::string> visual_ids;
  std::optional<json::Json> incoming;
};

}  // namespace

}  // namespace halcyra::records

HALCYRA_RECORD(halcyra::records::ReceiveServerStateReply, "ReceiveServerState",
               field("online", &T::online), field("alias", &T::alias), field("port", &T::port),
               field("localIps", &T::local_ips), field("visualIds", &T::visual_ids),
               field("incoming", &T::incoming));

namespace halcyra::records {

std::string receive_visual_id(std::string_view address) {
  std::size_t dot = address.rfind('.');
  std::string_view last = dot == std::string_view::npos ? address : address.substr(dot + 1);
  return "#" + std::string(last.empty() ? std::string_view("0") : last);
}

json::Json write_receive_server_state(const ReceiveServerState& state) {
  ReceiveServerStateReply reply{state.online,    state.alias, state.port,
                                state.local_ips, {},          state.incoming};
  for (const auto& address : state.local_ips)
    reply.visual_ids.push_back(receive_visual_id(address));
  return json::encode(reply);
}

}  // namespace halcyra::records
