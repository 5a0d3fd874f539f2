#include "features/system_utils/update_check.hpp"

#include <algorithm>
#include <cstdlib>

#include "app/out_of_memory.hpp"
#include "net/http/curl_transfer.hpp"
#include "net/http/response_record.hpp"
#include "util/error.hpp"
#include "util/text.hpp"

namespace halcyra::system_utils {

namespace {

constexpr std::uint32_t kRequestLimitMs = 20000;

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string(fallback);
}

std::optional<std::string> member_string(const json::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const json::Json* value = json::find_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string normalize_version_tag(std::string_view tag) {
  std::string_view text = util::trim_unicode(tag);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  return std::string(util::trim_unicode(text));
}

std::vector<std::uint64_t> parse_version_numbers(std::string_view text) {
  std::string normal = normalize_version_tag(text);
  std::vector<std::uint64_t> out;
  std::size_t i = 0;
  while (i < normal.size()) {
    if (normal[i] < '0' || normal[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t value = 0;
    bool fits = true;
    for (; i < normal.size() && normal[i] >= '0' && normal[i] <= '9'; ++i) {
      std::uint64_t digit = std::uint64_t(normal[i] - '0');
      if (value > (UINT64_MAX - digit) / 10) fits = false;
      if (fits) value = value * 10 + digit;
    }
    if (fits) out.push_back(value);
  }
  return out;
}

bool is_newer_version(std::string_view candidate, std::string_view current) {
  auto a = parse_version_numbers(candidate);
  auto b = parse_version_numbers(current);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    std::uint64_t x = i < a.size() ? a[i] : 0;
    std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::optional<std::pair<std::string, std::string>> pick_release_asset(const json::Json& assets,
                                                                      InstallerSystem system) {
  struct Candidate {
    std::string name, url;
    int score;
  };
  std::vector<Candidate> candidates;
  if (!assets.is_array()) return std::nullopt;
  for (const auto& asset : assets) {
    auto name = member_string(asset, "name");
    auto url = member_string(asset, "browser_download_url");
    if (!name || name->empty() || !url || url->empty()) continue;
    std::string lower = util::to_ascii_lower(*name);
    if (ends_with(lower, ".zip") || ends_with(lower, ".tar") || ends_with(lower, ".gz") ||
        ends_with(lower, ".bz2") || contains(lower, "source"))
      continue;
    int base = 0;
    if (system == InstallerSystem::kLinux) {
      if (ends_with(lower, ".appimage")) base = 60;
      else if (ends_with(lower, ".deb")) base = 50;
      else continue;
    } else {
      const bool setup = contains(lower, "setup");
      if (ends_with(lower, ".exe")) base = setup ? 60 : 20;
      else if (ends_with(lower, ".msi")) base = 50;
    }
    int score = base;
    if (contains(lower, "x64") || contains(lower, "x86_64") || contains(lower, "amd64"))
      score += 20;
    else if (base == 0)
      continue;
    candidates.push_back({*name, *url, score});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  if (candidates.empty()) return std::nullopt;
  return std::make_pair(candidates.front().name, candidates.front().url);
}

std::string mirror_download_url(std::string_view url, std::string_view mirror) {
  std::string_view trimmed = util::trim_unicode(url);
  if (trimmed.empty()) return {};
  if (trimmed.substr(0, mirror.size()) == mirror) return std::string(trimmed);
  return std::string(mirror) + std::string(trimmed);
}

UpdateInfo check_app_update(const std::string& current_version) {
  std::string base = setting("HALCYRA_RELEASE_FEED_URL", kDefaultReleaseFeed);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string mirror = setting("HALCYRA_RELEASE_MIRROR", "");
  std::optional<net::http::CurlHandle> handle;
  try {
    handle.emplace();
  } catch (const std::exception& failure) {
    throw util::Error(std::string("创建 HTTP 客户端失败: ") + app::failure_text(failure));
  }
  std::string url =
      base + "/repos/" + kReleaseOwner + "/" + kReleaseRepository + "/releases/latest";
  handle->set_url(url);
  handle->set_user_agent("Halcyra-Desktop");
  handle->set_timeout_ms(kRequestLimitMs);
  handle->add_header("Accept: application/vnd.github+json");
  auto result = handle->perform();
  if (!result.head_received)
    throw util::Error("请求 GitHub Releases 失败: " + result.error);
  if (result.status < 200 || result.status > 299)
    throw util::Error("GitHub Releases 返回错误状态: " +
                      net::http::status_with_reason(result.status));
  if (result.code != CURLE_OK)
    throw util::Error("解析 GitHub Releases 响应失败: " + result.error);
  json::Json release;
  try {
    release = json::parse(result.body);
  } catch (const std::exception& failure) {
    throw util::Error(std::string("解析 GitHub Releases 响应失败: ") + app::failure_text(failure));
  }
  auto tag = member_string(release, "tag_name");
  std::string version_text = tag ? *tag : member_string(release, "name").value_or("");
  UpdateInfo info;
  info.current_version = current_version;
  info.latest_version = normalize_version_tag(version_text);
  if (info.latest_version.empty()) throw util::Error("GitHub Releases 未返回有效版本号");
  const json::Json* assets = release.is_object() ? json::find_member(release, "assets") : nullptr;
  auto chosen = assets ? pick_release_asset(*assets, InstallerSystem::kLinux) : std::nullopt;
  info.release_page_url =
      std::string(kReleasePageBase) + "/tag/" + (tag ? *tag : info.latest_version);
  if (chosen) {
    // Only a configured mirror is put in front of the address.
    std::string address = mirror.empty() ? std::string(util::trim_unicode(chosen->second))
                                         : mirror_download_url(chosen->second, mirror);
    if (!address.empty()) info.download_url = address;
    info.download_name = chosen->first;
  }
  info.has_update = is_newer_version(info.latest_version, info.current_version);
  info.release_name = member_string(release, "name").value_or("");
  info.release_notes = member_string(release, "body").value_or("");
  return info;
}

}  // namespace halcyra::system_utils
