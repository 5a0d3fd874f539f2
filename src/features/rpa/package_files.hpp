// Workflow package files the user exports and imports: whole UTF-8 files at absolute paths,
// at most 32 MiB.
#pragma once

#include <string>
#include <string_view>

namespace halcyra::rpa {

inline constexpr std::size_t kMaxPackageBytes = 33'554'432;

std::string rpa_read_package_file(std::string_view path);
void rpa_write_package_file(std::string_view path, std::string_view body);

}  // namespace halcyra::rpa
