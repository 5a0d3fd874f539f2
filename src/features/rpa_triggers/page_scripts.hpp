// The page scripts of the element picker and the page recorder, run in the RPA browser's tabs.
#pragma once

#include <string>

namespace halcyra::rpa_triggers {

// Installs the picker in the document (once): a blue frame over the element under the
// pointer; Ctrl (⌘) and a click stores {selector, tag, text} in __ferrowindPicked.
const std::string& picker_script();
// Takes the pick: {active, picked}.
const char* picker_read_script();
// Installs the recorder in the document (once, or at DOMContentLoaded of a new document).
const std::string& recorder_script();
// Takes the recorded items: {active, items}.
const char* recorder_read_script();

}  // namespace halcyra::rpa_triggers
