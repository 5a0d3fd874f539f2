// The secrets a run's parameters brought in, each with its placeholder: whatever the run writes
// or sends besides the node's own use (log lines, events, the history, error texts, trigger
// records) goes through the mask, which shows "{{credential:NAME}}" where a secret was.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace halcyra::rpa {

class RpaSecretMask {
 public:
  // Remembers the secret read for the credential name (an empty secret masks nothing).
  void add(std::string_view name, const std::string& secret);
  bool empty() const;
  // Every occurrence of a known secret replaced by its placeholder, longest secret first.
  std::string mask(std::string_view text) const;
  // The value with its strings, member names and numbers masked; a number whose text holds a
  // secret becomes the masked text.
  json::Json mask_json(const json::Json& value) const;
  // Appends the value's compact JSON, masked; the value itself when it holds no secret.
  void write_json(std::string& out, const json::Json& value) const;

 private:
  // A secret as it is, and as it stands inside a JSON string literal when that differs.
  struct Entry {
    std::string secret;
    std::string placeholder;
  };
  std::string mask_locked(std::string_view text) const;
  json::Json mask_value(const json::Json& value) const;

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace halcyra::rpa
