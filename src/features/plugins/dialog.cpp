// The dialog plug-in: open, save and message dialogs (platform/dialogs.hpp).
#include "features/plugins/plugins.hpp"
#include "platform/desktop/dialogs.hpp"

namespace halcyra::plugins {

namespace {

using json::Json;

constexpr platform::DialogFailureTexts kDialogTexts{
    "native dialogs are not available: zenity was not found on PATH", "the dialog failed: "};

// The options every file dialog reads: title, default path and filters.
platform::FileDialog file_dialog(const Json& options) {
  platform::FileDialog dialog;
  if (!options.is_object()) return dialog;
  if (options.contains("title") && options["title"].is_string())
    dialog.title = options["title"].get<std::string>();
  if (options.contains("defaultPath") && options["defaultPath"].is_string())
    dialog.default_path = options["defaultPath"].get<std::string>();
  if (options.contains("filters") && options["filters"].is_array()) {
    for (const auto& filter : options["filters"]) {
      if (!filter.is_object()) continue;
      platform::FileFilter out{filter.value("name", std::string()), {}};
      for (const auto& extension : filter.value("extensions", Json::array()))
        if (extension.is_string()) out.extensions.push_back(extension.get<std::string>());
      dialog.filters.push_back(std::move(out));
    }
  }
  return dialog;
}

Json dialog_open(ipc::Call& call) {
  auto options = call.args.get<std::optional<Json>>("options").value_or(Json::object());
  platform::FileDialog dialog = file_dialog(options);
  dialog.multiple = options.is_object() && options.value("multiple", false);
  dialog.directory = options.is_object() && options.value("directory", false);
  std::vector<std::string> chosen = platform::choose_files(dialog, kDialogTexts);
  if (chosen.empty()) return nullptr;
  if (!dialog.multiple) return chosen.front();
  return chosen;
}

Json dialog_save(ipc::Call& call) {
  auto options = call.args.get<std::optional<Json>>("options").value_or(Json::object());
  platform::FileDialog dialog = file_dialog(options);
  dialog.save = true;
  std::vector<std::string> chosen = platform::choose_files(dialog, kDialogTexts);
  if (chosen.empty()) return nullptr;
  return chosen.front();
}

// A message with its buttons; answers the label of the button chosen.
Json dialog_message(ipc::Call& call) {
  platform::MessageDialog dialog;
  dialog.text = call.args.get<std::string>("message");
  dialog.title = call.args.get<std::optional<std::string>>("title");
  dialog.kind = call.args.get<std::optional<std::string>>("kind").value_or("info");
  auto buttons = call.args.get<std::optional<Json>>("buttons").value_or(Json("Ok"));
  std::string ok = "Ok", cancel;
  if (buttons == "OkCancel") {
    cancel = "Cancel";
  } else if (buttons == "YesNo") {
    ok = "Yes", cancel = "No";
  } else if (buttons.is_object() && buttons.contains("OkCustom")) {
    ok = buttons["OkCustom"].get<std::string>();
  } else if (buttons.is_object() && buttons.contains("OkCancelCustom") &&
             buttons["OkCancelCustom"].size() == 2) {
    ok = buttons["OkCancelCustom"][0].get<std::string>();
    cancel = buttons["OkCancelCustom"][1].get<std::string>();
  }
  if (auto label = call.args.get<std::optional<std::string>>("okButtonLabel")) ok = *label;
  if (auto label = call.args.get<std::optional<std::string>>("cancelButtonLabel");
      label && !cancel.empty())
    cancel = *label;
  dialog.ok_label = ok;
  dialog.cancel_label = cancel;
  return platform::show_message(dialog, kDialogTexts) ? ok : (cancel.empty() ? ok : cancel);
}

}  // namespace

void register_dialog_plugin(PluginTable& table) {
  table.bind("plugin:dialog|open", dialog_open);
  table.bind("plugin:dialog|save", dialog_save);
  table.bind("plugin:dialog|message", dialog_message);
}

}  // namespace halcyra::plugins
