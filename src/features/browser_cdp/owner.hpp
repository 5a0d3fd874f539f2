// Whose DevTools endpoint a loopback port is. A browser's debugging port takes anyone who
// connects, and another local user may listen on the port first; so before anything but
// "GET /json/version" goes to a loopback endpoint, the socket at its far end must be this
// user's, as the kernel's socket tables (/proc/net/tcp, tcp6) name its owner.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halcyra::browser_cdp {

// An address text of this machine's loopback: 127.0.0.0/8, ::1, or one mapped to IPv6.
bool is_loopback_address(std::string_view address);

// The owner of the socket that took a loopback connection: the one listed with local port
// `far_port` and remote port `near_port` (the accepted socket, which is its listener's user's).
// None when no such socket is listed.
std::optional<uid_t> loopback_peer_uid(std::uint16_t near_port, std::uint16_t far_port);

// The owner of the socket listening on a loopback or wildcard address at the port; none when
// nothing listens there.
std::optional<uid_t> loopback_listener_uid(std::uint16_t port);

// Empty when the connection's far end is this user's socket; else the text that refuses it,
// naming the port.
std::string foreign_peer_refusal(std::uint16_t near_port, std::uint16_t far_port);

}  // namespace halcyra::browser_cdp
