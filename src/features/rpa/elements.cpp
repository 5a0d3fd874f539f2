#include "features/rpa/elements.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app/store_files.hpp"
#include "util/error.hpp"
#include "util/files.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace halcyra::rpa {

namespace fs = std::filesystem;

namespace {

// Replaced whole through a file beside it, so a failed write leaves the library as it was.
void write_elements(const app::App& app, const std::vector<RpaSavedElement>& elements) {
  std::string text = json::dump_pretty(json::encode(elements));
  fs::path file = rpa_data_dirs(app) / "elements.json";
  try {
    util::replace_file_atomically(file, text, true);
  } catch (const util::Error& e) {
    throw util::Error(std::string("元素库保存失败：") + e.what());
  }
}

}  // namespace

std::vector<RpaSavedElement> rpa_parse_saved_elements(std::string_view text) {
  return json::decode_text<std::vector<RpaSavedElement>>(text);
}

// A library cut short or edited into something else is set aside and read as empty.
std::vector<RpaSavedElement> rpa_list_elements(const app::App& app) {
  fs::path file = rpa_data_dirs(app) / "elements.json";
  try {
    return app::read_store_or_set_aside<std::vector<RpaSavedElement>>(file, rpa_parse_saved_elements)
        .value_or(std::vector<RpaSavedElement>{});
  } catch (const util::FileError& e) {
    throw util::Error(std::string("无法读取元素库：") + e.what());
  }
}

RpaSavedElement rpa_save_element(const app::App& app, RpaSavedElement element) {
  std::string selector(util::trim_unicode(element.selector));
  if (selector.empty()) throw util::Error("元素选择器不能为空");
  std::string name(util::trim_unicode(element.name));
  if (name.empty()) name = std::string(util::trim_unicode(element.tag));
  if (name.empty()) name = "元素";
  if (rpa_char_count(name) > 80) throw util::Error("元素名称不能超过 80 个字符");
  element.selector = std::move(selector);
  element.name = std::move(name);
  if (util::trim_unicode(element.id).empty()) element.id = util::new_uuid_v4();

  std::vector<RpaSavedElement> elements = rpa_list_elements(app);
  auto same = std::find_if(elements.begin(), elements.end(),
                           [&](const auto& e) { return e.selector == element.selector; });
  if (same != elements.end()) {
    same->name = element.name;
    same->tag = element.tag;
    element.id = same->id;
  } else {
    elements.insert(elements.begin(), element);
  }
  write_elements(app, elements);
  return element;
}

void rpa_delete_element(const app::App& app, const std::string& id) {
  std::vector<RpaSavedElement> elements = rpa_list_elements(app);
  std::erase_if(elements, [&](const auto& e) { return e.id == id; });
  write_elements(app, elements);
}

}  // namespace halcyra::rpa
