// Transfer items: what the user picked (files, every file under a folder) or copied to the
// clipboard, as items to send.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.hpp"
#include "features/lan_transfer/records.hpp"

namespace halcyra::lan_transfer {

// The MIME type by the name's ending (ASCII case ignored); "application/octet-stream" else.
std::string mimetype_of_path(std::string_view name);
// "0 B".."1023 B", "1.5 KB", "5120.0 MB" (divisor 1024, one decimal, ties to even).
std::string size_label(std::uint64_t size);

SelectedTransferItem item_from_file(const std::string& path);
// Every regular file below the folder, names relative to it with "/".
std::vector<SelectedTransferItem> items_from_folder(const std::string& path);

// A text item: named by its first 24 characters ("..." after when longer).
SelectedTransferItem item_from_text(const std::string& text);
// What the clipboard holds, the first kind present deciding: copied files and folders (paths
// that no longer exist are skipped), else an image (kept as "clipboard/clipboard_<local time>.png"
// in the LAN-transfer folder), else text; empty when it holds none of them. Throws the
// clipboard's own text when there is no display to read it from.
std::vector<SelectedTransferItem> clipboard_items(app::App& app);

}  // namespace halcyra::lan_transfer
