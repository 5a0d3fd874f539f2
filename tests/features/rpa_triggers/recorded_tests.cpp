// The records of the recorders and the element picker: how a page-side step is read, and
// every key written in order.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "features/rpa_triggers/recorded.hpp"
#include "json/json.hpp"

namespace halcyra::rpa_triggers {
namespace {

// ---- browser-recorded steps -----------------------------------------------------------

struct PageStepCase {
  const char* element;  // JSON text of one page-side element
  const char* step;     // the written step, or nullptr for none
};

TEST(RecordedStep, ReadsPageElementsByTheRecorderRule) {
  const std::vector<PageStepCase> cases = {
      {R"({"kind":"input","selector":"#name","text":"张三","at":1700000000123})",
       R"({"kind":"input","selector":"#name","text":"张三","at":1700000000123})"},
      // selector: trimmed of Unicode white space; blank, missing or not text gives no step
      {R"({"kind":"click","selector":" \u3000 div > a\u00a0\n","at":1})",
       R"({"kind":"click","selector":"div > a","text":"","at":1})"},
      {R"({"kind":"click","selector":" \t\u3000 ","at":1})", nullptr},
      {R"({"kind":"click","text":"x","at":1})", nullptr},
      {R"({"kind":"click","selector":7,"at":1})", nullptr},
      {R"({"selector":null})", nullptr},
      {R"(["#a"])", nullptr},
      {R"("#a")", nullptr},
      // kind: not text gives "click"
      {R"({"selector":"#a"})", R"({"kind":"click","selector":"#a","text":"","at":0})"},
      {R"({"selector":"#a","kind":3})", R"({"kind":"click","selector":"#a","text":"","at":0})"},
      {R"({"selector":"#a","kind":" Scroll "})",
       R"({"kind":" Scroll ","selector":"#a","text":"","at":0})"},
      // text: taken unchanged when text, else empty
      {R"({"selector":"#a","text":"  keep\n"})",
       R"({"kind":"click","selector":"#a","text":"  keep\n","at":0})"},
      {R"({"selector":"#a","text":["x"]})", R"({"kind":"click","selector":"#a","text":"","at":0})"},
      // at: an integer fitting i64, negative included; anything else is 0
      {R"({"selector":"#a","at":-5})", R"({"kind":"click","selector":"#a","text":"","at":-5})"},
      {R"({"selector":"#a","at":1.5})", R"({"kind":"click","selector":"#a","text":"","at":0})"},
      {R"({"selector":"#a","at":1.0})", R"({"kind":"click","selector":"#a","text":"","at":0})"},
      {R"({"selector":"#a","at":"5"})", R"({"kind":"click","selector":"#a","text":"","at":0})"},
      {R"({"selector":"#a","at":9223372036854775807})",
       R"({"kind":"click","selector":"#a","text":"","at":9223372036854775807})"},
      {R"({"selector":"#a","at":-9223372036854775808})",
       R"({"kind":"click","selector":"#a","text":"","at":-9223372036854775808})"},
      {R"({"selector":"#a","at":9223372036854775808})",
       R"({"kind":"click","selector":"#a","text":"","at":0})"},
  };
  for (const auto& c : cases) {
    std::optional<RpaRecordedStep> step = read_page_recorded_step(json::parse(c.element));
    std::string written = step ? json::dump(json::encode(*step)) : "none";
    EXPECT_EQ(written, c.step ? c.step : "none") << c.element;
  }
}

TEST(PickedElement, WritesEveryKeyInOrder) {
  EXPECT_EQ(json::dump(json::encode(RpaPickedElement{"div.item > a", "a", "查看 \"详情\""})),
            R"({"selector":"div.item > a","tag":"a","text":"查看 \"详情\""})");
}

}  // namespace
}  // namespace halcyra::rpa_triggers
