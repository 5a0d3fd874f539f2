#include "features/rpa/secret_mask.hpp"

#include <algorithm>
#include <utility>

namespace halcyra::rpa {

using json::Json;

void RpaSecretMask::add(std::string_view name, const std::string& secret) {
  if (secret.empty()) return;
  std::string placeholder = "{{credential:" + std::string(name) + "}}";
  std::string literal;
  json::write_string(literal, secret);
  std::string escaped = literal.substr(1, literal.size() - 2);
  std::lock_guard lock(mutex_);
  auto insert = [&](const std::string& pattern) {
    for (const Entry& known : entries_)
      if (known.secret == pattern) return;
    // Longest first, so a secret that holds another one is masked whole.
    auto at = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& known) {
      return known.secret.size() < pattern.size();
    });
    entries_.insert(at, Entry{pattern, placeholder});
  };
  insert(secret);
  if (escaped != secret) insert(escaped);
}

bool RpaSecretMask::empty() const {
  std::lock_guard lock(mutex_);
  return entries_.empty();
}

// One pass from left to right: at each place the longest secret that starts there is replaced,
// so a placeholder put in is never scanned again.
std::string RpaSecretMask::mask_locked(std::string_view text) const {
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = std::string_view::npos;
    const Entry* hit = nullptr;
    for (const Entry& entry : entries_) {
      std::size_t found = text.find(entry.secret, pos);
      if (found < next) {
        next = found;
        hit = &entry;
      }
    }
    if (!hit) break;
    if (out.empty()) out.reserve(text.size());
    out.append(text.substr(copied, next - copied));
    out += hit->placeholder;
    copied = pos = next + hit->secret.size();
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string RpaSecretMask::mask(std::string_view text) const {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return std::string(text);
  return mask_locked(text);
}

Json RpaSecretMask::mask_value(const Json& value) const {
  if (value.is_string()) return Json(mask_locked(value.get_ref<const std::string&>()));
  if (value.is_number()) {
    std::string text = json::dump(value);
    std::string masked = mask_locked(text);
    return masked == text ? value : Json(std::move(masked));
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& item : value) out.push_back(mask_value(item));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, item] : value.items()) out[mask_locked(key)] = mask_value(item);
    return out;
  }
  return value;
}

Json RpaSecretMask::mask_json(const Json& value) const {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return value;
  return mask_value(value);
}

void RpaSecretMask::write_json(std::string& out, const Json& value) const {
  std::lock_guard lock(mutex_);
  std::size_t start = out.size();
  json::dump_to(out, value);
  std::string_view written = std::string_view(out).substr(start);
  // Most values hold no secret: their text is kept as it was written.
  bool found = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
    return written.find(entry.secret) != std::string_view::npos;
  });
  if (!found) return;
  out.resize(start);
  json::dump_to(out, mask_value(value));
}

}  // namespace halcyra::rpa
