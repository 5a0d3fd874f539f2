// The machine's remote-desktop identity: a nine-digit device id and the access codes that a
// controlling machine must present. Both come from the operating system's random source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halcyra::remote_desktop {

inline constexpr std::string_view kAccessCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Nine digits, the first never 0.
std::string rd_generate_device_id();
// count characters of kAccessCodeAlphabet.
std::string random_device_code(std::size_t count);
inline std::string random_code8() { return random_device_code(8); }

}  // namespace halcyra::remote_desktop
