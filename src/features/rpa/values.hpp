// The value machinery shared by the runner and every node family: variable paths and
// placeholders ("${path}"), credential placeholders ("{{credential:name}}"), the text form
// and description of a value, numbers read loosely, and setting a variable by a valid name.
// Every failure is a util::Error carrying the user's message.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "json/seeded_map.hpp"

namespace halcyra::rpa {

using RpaVariables = json::SeededStringMap<json::Json>;

// A copy of the value a path ("name", "name.field", "name[0].x", "name.0") designates.
json::Json rpa_lookup_variable_path(std::string_view path, const RpaVariables& variables);
// Byte ranges [begin, end) of a text that were inserted by a substitution.
using RpaInsertedRanges = std::vector<std::pair<std::size_t, std::size_t>>;

// Every "${path}" replaced by the text form of its value, in one pass (inserted text is not
// scanned again); inserted, when given, receives where the values went.
std::string resolve_value_placeholders(std::string_view text, const RpaVariables& variables,
                                       RpaInsertedRanges* inserted = nullptr);
// A whole-value placeholder (the trimmed text is one placeholder) gives the value itself;
// anything else the substituted text.
json::Json rpa_resolve_placeholders(std::string_view text, const RpaVariables& variables);

// Every "{{credential:name}}" replaced by the secret read_secret gives; when a read fails the
// last failure's text is thrown after the whole text was scanned. A placeholder whose opening
// lies inside one of the inserted ranges (text a variable brought in) stays literal, so a
// variable's value can never pull a secret out by itself.
std::string substitute_credentials(
    std::string_view text, const std::function<std::string(const std::string&)>& read_secret,
    const RpaInsertedRanges* inserted = nullptr);

// Whether the text holds a whole credential placeholder somewhere.
bool rpa_holds_credential_placeholder(std::string_view text);
// Where the text's credential placeholders stand, from left to right.
RpaInsertedRanges rpa_credential_placeholder_ranges(std::string_view text);

// Null gives "", a string its content, anything else its compact JSON.
std::string json_value_to_text(const json::Json& value);
void append_value_text(std::string& out, const json::Json& value);
// {"type", "value"}.
json::Json rpa_describe_value(const json::Json& value);

// "变量名「name」不合法" unless the name is an identifier; otherwise stores the value.
void rpa_set_variable(RpaVariables& variables, const std::string& name, json::Json value);

// true 1, false 0, numbers as they are, strings parsed after trimming; else util::Error
// ("「text」不是数字", "<json> 不是数字").
double rpa_value_as_number(const json::Json& value);
// The same reading without a message: none when the value is no number.
std::optional<double> rpa_number_of(const json::Json& value);
// Null and blank text give [], a list itself, text holding a JSON list that list; else
// util::Error ("「text」不是列表", "<json> 不是列表").
json::Json rpa_value_as_list(json::Json value);
bool rpa_values_equal(const json::Json& a, const json::Json& b);
// Trimmed text parsed as JSON; empty gives "", text that does not parse the text as it came.
json::Json text_to_json_value(std::string_view text);

}  // namespace halcyra::rpa
