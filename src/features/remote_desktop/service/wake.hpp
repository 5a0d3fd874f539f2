// Wake-on-LAN: one magic packet to the limited broadcast address, UDP port 9.
#pragma once

#include <string>
#include <string_view>

namespace halcyra::remote_desktop {

// The 102 bytes for a MAC text: six 0xFF, then the address 16 times. Only the hexadecimal
// digits of the text count; unless there are exactly 12, util::Error "MAC 地址无效".
std::string wake_packet(std::string_view mac);
// Sends the packet once. Throws util::Error with the step's text.
void remote_desktop_wake(std::string_view mac);

}  // namespace halcyra::remote_desktop
