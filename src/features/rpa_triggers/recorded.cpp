#include "features/rpa_triggers/recorded.hpp"

#include <limits>

#include "json/integers.hpp"
#include "util/text.hpp"

namespace halcyra::rpa_triggers {

namespace {

std::int64_t recorded_step_time(const json::Json* at) {
  if (at == nullptr) return 0;
  return json::integer_as_i64(*at).value_or(0);
}

}  // namespace

std::optional<RpaRecordedStep> read_page_recorded_step(const json::Json& element) {
  const json::Json* selector = json::find_member(element, "selector");
  std::string_view selector_text;
  if (selector != nullptr && selector->is_string())
    selector_text = selector->get_ref<const std::string&>();
  selector_text = util::trim_unicode(selector_text);
  if (selector_text.empty()) return std::nullopt;

  RpaRecordedStep step;
  const json::Json* kind = json::find_member(element, "kind");
  step.kind = kind != nullptr && kind->is_string() ? kind->get<std::string>() : "click";
  step.selector = std::string(selector_text);
  const json::Json* text = json::find_member(element, "text");
  if (text != nullptr && text->is_string()) step.text = text->get<std::string>();
  step.at = recorded_step_time(json::find_member(element, "at"));
  return step;
}

}  // namespace halcyra::rpa_triggers
