// What `ferrowind commands NAME` prints of one argument that is a form (an object read by its
// members): the argument's declaration as the command table holds it, and a value built from
// the printed members alone.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ipc/command_table.hpp"
#include "json/json.hpp"

namespace halcyra::testing {

// The declaration of argument `key` of command `name` in table; fails the test without one.
inline ipc::ArgShape declared_argument(const ipc::CommandTable& table, std::string_view name,
                                       std::string_view key) {
  const ipc::CommandEntry* entry = table.find(name);
  EXPECT_TRUE(entry && entry->arguments) << name << " declares no arguments";
  if (!entry || !entry->arguments) return {};
  for (ipc::ArgShape& shape : entry->arguments())
    if (shape.key == key) return shape;
  ADD_FAILURE() << name << " declares no " << key;
  return {};
}

// "key type detail" of each printed member, in order ("name string").
inline std::vector<std::string> printed_members(const ipc::ArgShape& form) {
  std::vector<std::string> out;
  for (const ipc::ArgShape& member : form.members)
    out.push_back(member.key + (member.required ? " required " : " ") + member.type +
                  (member.detail.empty() ? "" : " " + member.detail));
  return out;
}

// An object holding the values of `wanted` whose keys the form prints, and no other; a wanted
// key the form does not print fails the test.
inline json::Json from_printed_keys(const ipc::ArgShape& form,
                                    const std::map<std::string, json::Json>& wanted) {
  json::Json out = json::Json::object();
  for (const auto& [key, value] : wanted) {
    bool printed = false;
    for (const ipc::ArgShape& member : form.members) printed = printed || member.key == key;
    EXPECT_TRUE(printed) << key << " is not printed";
    if (printed) out[key] = value;
  }
  return out;
}

}  // namespace halcyra::testing
