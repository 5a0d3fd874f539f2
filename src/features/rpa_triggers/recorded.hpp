// Records of the recorders and the element picker that command results carry to the front end.
// Each is written as one object with every key present, in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::rpa_triggers {

// The element the user picked in the element picker's page (result of rpa_poll_element_picker).
struct RpaPickedElement {
  std::string selector;  // trimmed, never empty
  std::string tag;       // lower case; empty when the page gave none
  std::string text;      // trimmed and cut by the page script; empty when the page gave none
};

// One step of a recording, from the browser recorder or the desktop recorder.
struct RpaRecordedStep {
  std::string kind;
  std::string selector;
  std::string text;
  std::int64_t at = 0;  // milliseconds since the Unix epoch for browser steps
};

// Turns one element of the browser recorder's page-side list into a step. A missing, non-text
// or blank selector gives none; a non-text kind is "click", a non-text text is empty, and an
// "at" that is not an integer fitting i64 is 0.
std::optional<RpaRecordedStep> read_page_recorded_step(const json::Json& element);

}  // namespace halcyra::rpa_triggers

HALCYRA_RECORD(halcyra::rpa_triggers::RpaPickedElement, "RpaPickedElement",
               field("selector", &T::selector), field("tag", &T::tag), field("text", &T::text));

HALCYRA_RECORD(halcyra::rpa_triggers::RpaRecordedStep, "RpaRecordedStep", field("kind", &T::kind),
               field("selector", &T::selector), field("text", &T::text), field("at", &T::at));
