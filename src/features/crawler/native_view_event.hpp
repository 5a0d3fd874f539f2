// Payload of the native browser web view's title and page-load events. Written with every
// key present, an absent value as null.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "json/record.hpp"

namespace halcyra::crawler {

struct BrowserNativePageEvent {
  static constexpr std::string_view kTitleChangedEvent = "browser:native-title-changed";
  static constexpr std::string_view kPageLoadEvent = "browser:native-page-load";
  // Title changes always name the active native view, whatever view raised them.
  static constexpr std::string_view kActiveLabel = "browser-native-active";

  std::string label;
  std::optional<std::string> url;    // null for a title change
  std::optional<std::string> title;  // null for a page load

  static BrowserNativePageEvent title_changed(std::string title) {
    return {std::string(kActiveLabel), std::nullopt, std::move(title)};
  }
  static BrowserNativePageEvent page_load(std::string label, std::string url) {
    return {std::move(label), std::move(url), std::nullopt};
  }
};

}  // namespace halcyra::crawler

HALCYRA_RECORD(halcyra::crawler::BrowserNativePageEvent, "BrowserNativePageEvent",
               field("label", &T::label), field("url", &T::url), field("title", &T::title));
