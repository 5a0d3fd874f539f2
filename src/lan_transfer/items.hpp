// Transfer items: what the user picked (files, every file under a folder) as items to send.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lan_transfer/records.hpp"

namespace halcyra::lan_transfer {

// The MIME type by the name's ending (ASCII case ignored); "application/octet-stream" else.
std::string mimetype_of_path(std::string_view name);
// "0 B".."1023 B", "1.5 KB", "5120.0 MB" (divisor 1024, one decimal, ties to even).
std::string size_label(std::uint64_t size);

SelectedTransferItem item_from_file(const std::string& path);
// Every regular file below the folder, names relative to it with "/".
std::vector<SelectedTransferItem> items_from_folder(const std::string& path);

}  // namespace halcyra::lan_transfer
