// What the pieces of the rendezvous service share: the longest request line either end takes,
// and the small helpers its server, the host's registration and the client's relay request use.
// The server's requests and the host's registration are in rendezvous.cpp, the lines, the
// connection to a server and the relay request in rendezvous_lines.cpp, the owners of device
// ids in rendezvous_owners.cpp, the server's connections in rendezvous_hub.*.
#pragma once

#include <cstddef>
#include <string>

#include "json/json.hpp"

namespace halcyra::remote_desktop {

inline constexpr std::size_t kLineLimit = 8192;

// Whether the server's answer is its "go" line.
bool says_go(const std::string& line);
// The member as text; empty when it is missing or not a string.
std::string text_member(const json::Json& value, const char* key);

}  // namespace halcyra::remote_desktop
