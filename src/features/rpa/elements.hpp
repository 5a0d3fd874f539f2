// The element library: named page elements (selector, tag, display name) in "elements.json"
// in the RPA folder, newest first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "features/rpa/workflow.hpp"

namespace halcyra::rpa {

struct RpaSavedElement {
  std::string id;
  std::string name;
  std::string selector;
  std::string tag;
};

// The elements held in the text of "elements.json"; throws json::ParseError / DecodeError.
std::vector<RpaSavedElement> rpa_parse_saved_elements(std::string_view text);

std::vector<RpaSavedElement> rpa_list_elements(const app::App& app);
RpaSavedElement rpa_save_element(const app::App& app, RpaSavedElement element);
void rpa_delete_element(const app::App& app, const std::string& id);

}  // namespace halcyra::rpa

HALCYRA_RECORD(halcyra::rpa::RpaSavedElement, "RpaSavedElement", field("id", &T::id),
               field("name", &T::name), field("selector", &T::selector), field("tag", &T::tag));
