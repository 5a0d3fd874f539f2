// The clipboard-manager plug-in: the desktop clipboard's text, and HTML written to it, through
// the one clipboard layer (platform/clipboard.hpp, xclip on the X CLIPBOARD selection).
#include "app/errors.hpp"
#include "features/plugins/plugins.hpp"
#include "platform/desktop/clipboard.hpp"

namespace halcyra::plugins {

namespace {

using json::Json;

Json clipboard_read_text(ipc::Call&) {
  auto text = platform::clipboard_text();
  if (!text)
    throw app::CommandError(
        "The clipboard contents were not available in the requested format or the clipboard is "
        "empty.");
  return *text;
}

Json clipboard_write_text(ipc::Call& call) {
  platform::write_clipboard("UTF8_STRING", call.args.get<std::string>("text"));
  return nullptr;
}

// The X clipboard offers one target per owner here: the HTML itself, which editors paste as
// formatted text (the plain alternative is not offered beside it).
Json clipboard_write_html(ipc::Call& call) {
  platform::write_clipboard("text/html", call.args.get<std::string>("html"));
  return nullptr;
}

}  // namespace

void register_clipboard_manager_plugin(PluginTable& table) {
  table.bind("plugin:clipboard-manager|read_text", clipboard_read_text);
  table.bind("plugin:clipboard-manager|write_text", clipboard_write_text);
  table.bind("plugin:clipboard-manager|write_html", clipboard_write_html);
}

}  // namespace halcyra::plugins
