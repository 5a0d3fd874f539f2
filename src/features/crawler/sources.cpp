#include "features/crawler/sources.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "features/crawler/text.hpp"
#include "util/error.hpp"
#include "util/file_names.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/files_scratch.hpp"

namespace halcyra::crawler {

namespace {

std::string setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  std::string text = value && *value ? value : fallback;
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::string host_of(std::string_view origin) {
  std::size_t start = origin.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::string_view host = origin.substr(start);
  host = host.substr(0, host.find_first_of("/?#"));
  if (host.rfind("www.", 0) == 0) host.remove_prefix(4);
  return std::string(host);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

SiteOrigins site_origins(std::string_view source_id) {
  SiteOrigins origins;
  if (source_id == "weibo") {
    origins.web = setting("HALCYRA_CRAWLER_WEIBO_URL", "https://weibo.com");
    origins.api = setting("HALCYRA_CRAWLER_WEIBO_API_URL", "https://m.weibo.cn");
  } else if (source_id == "bilibili") {
    origins.web = setting("HALCYRA_CRAWLER_BILIBILI_URL", "https://www.bilibili.com");
    origins.api = setting("HALCYRA_CRAWLER_BILIBILI_API_URL", "https://api.bilibili.com");
  } else if (source_id == "xiaohongshu") {
    origins.web = setting("HALCYRA_CRAWLER_XIAOHONGSHU_URL", "https://www.xiaohongshu.com");
    origins.api = setting("HALCYRA_CRAWLER_XIAOHONGSHU_API_URL", "https://edith.xiaohongshu.com");
  } else if (source_id == "douyin") {
    origins.web = setting("HALCYRA_CRAWLER_DOUYIN_URL", "https://www.douyin.com");
    origins.api = origins.web;
  } else if (source_id == "kuaishou") {
    origins.web = setting("HALCYRA_CRAWLER_KUAISHOU_URL", "https://www.kuaishou.com");
    origins.api = origins.web;
  }
  origins.domain = host_of(origins.web);
  return origins;
}

std::vector<SourceDescriptor> crawler_source_catalog() {
  using A = AccessMode;
  using M = HarvestMode;
  const std::vector<AccessMode> browser{A::kBrowserSession, A::kCookie};
  const std::vector<AccessMode> open{A::kCookie, A::kPublicOnly};
  const std::vector<HarvestMode> modes{M::kSearch, M::kDetail};
  return {
      {"xiaohongshu", "小红书", SourceKind::kLifestyleCommunity, browser, modes,
       site_origins("xiaohongshu").web, true},
      {"douyin", "抖音", SourceKind::kShortVideo, browser, modes, site_origins("douyin").web, true},
      {"kuaishou", "快手", SourceKind::kShortVideo, browser, modes,
       site_origins("kuaishou").web + "?isHome=1", true},
      {"bilibili", "B站", SourceKind::kLongVideo, open, modes, site_origins("bilibili").web, false},
      {"weibo", "微博", SourceKind::kOpenForum, open, modes, site_origins("weibo").web, false},
  };
}

std::optional<SourceDescriptor> find_crawler_source(std::string_view id) {
  for (SourceDescriptor& source : crawler_source_catalog())
    if (source.id == id) return std::move(source);
  return std::nullopt;
}

std::optional<std::string> crawler_source_urls(std::string_view id) {
  if (auto source = find_crawler_source(id)) return source->start_url;
  return std::nullopt;
}

std::string crawler_profile_dir(std::string_view source_id) {
  try {
    return util::own_temporary_folder("ferrowind-crawler-browser/" + std::string(source_id))
        .path.string();
  } catch (const util::FileError& e) {
    throw util::Error(std::string("无法创建浏览器用户目录：") + e.what());
  }
}

std::string normalize_endpoint(std::string_view endpoint) {
  std::string text(util::trim_unicode(endpoint));
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::uint16_t crawler_endpoint_port(std::string_view endpoint) {
  std::string text = normalize_endpoint(endpoint);
  std::size_t colon = text.rfind(':');
  std::string_view digits = colon == std::string::npos ? std::string_view(text)
                                                       : std::string_view(text).substr(colon + 1);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 9222;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 9222;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return 9222;
  }
  return static_cast<std::uint16_t>(value);
}

bool has_web_session_cookie(std::string_view cookie_header) {
  constexpr std::string_view kName = "web_session=";
  for (std::string_view piece : util::split(cookie_header, ';')) {
    std::string_view trimmed = util::trim_unicode(piece);
    if (!starts_with(trimmed, kName)) continue;
    std::string_view value = trimmed.substr(kName.size());
    std::size_t pos = 0, count = 0;
    while (pos < value.size() && count < 20) {
      util::decode_utf8(value, pos);
      ++count;
    }
    return count >= 20;
  }
  return false;
}

HarvestPlan build_harvest_plan(const HarvestRequest& request) {
  std::optional<SourceDescriptor> source = find_crawler_source(request.source_id);
  if (!source) throw util::Error("不支持的数据源");
  const auto& access = source->supported_access;
  if (std::find(access.begin(), access.end(), request.access_mode) == access.end())
    throw util::Error("当前数据源不支持所选访问方式");
  const auto& modes = source->supported_modes;
  if (std::find(modes.begin(), modes.end(), request.harvest_mode) == modes.end())
    throw util::Error("当前数据源不支持所选任务类型");
  if (request.max_items < 1 || request.max_items > 10000)
    throw util::Error("采集数量必须在 1 到 10000 之间");
  if (request.max_comments_per_item > 5000) throw util::Error("单条内容的评论上限不能超过 5000");
  if (request.throttle_ms < 800) throw util::Error("请求间隔不能低于 800ms");
  const std::vector<std::string>& seeds = request.harvest_mode == HarvestMode::kSearch
                                              ? request.keywords
                                          : request.harvest_mode == HarvestMode::kDetail
                                              ? request.item_ids
                                              : request.creator_ids;
  std::uint64_t seed_count = 0;
  for (const std::string& seed : seeds)
    if (!util::trim_unicode(seed).empty()) ++seed_count;
  if (seed_count == 0) throw util::Error("请至少提供一个关键词、内容 ID 或创作者 ID");
  if (source->requires_browser && request.browser_endpoint) {
    std::string_view endpoint = util::trim_unicode(*request.browser_endpoint);
    if (!endpoint.empty() && !starts_with(endpoint, "http://") &&
        !starts_with(endpoint, "https://"))
      throw util::Error("浏览器 CDP 调试地址必须是 http:// 或 https:// 开头");
  }
  // The folder as named: "data " is another folder than "data".
  std::string dir = util::name_as_given(request.output_dir);
  if (dir.empty()) throw util::Error("请设置数据存储位置");
  std::error_code ec;
  auto status = std::filesystem::status(dir, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status))
    throw util::Error("数据存储位置必须是文件夹");

  HarvestPlan plan;
  plan.source = std::move(*source);
  plan.mode = request.harvest_mode;
  plan.seed_count = seed_count;
  std::string name_space = request.source_id;
  std::replace(name_space.begin(), name_space.end(), '-', '_');
  plan.output_namespace = name_space + "_" + crawler_utc_date();
  plan.output_dir = dir;
  plan.output_path = (std::filesystem::path(dir) / plan.output_namespace).string();
  plan.estimated_steps = {"建立采集任务边界", "加载数据源适配配置", "检查登录凭据或公开访问策略",
                          "生成分页与限速计划", "采集内容元数据"};
  if (request.include_comments) plan.estimated_steps.push_back("采集一级评论");
  if (request.include_replies) plan.estimated_steps.push_back("采集评论回复");
  plan.estimated_steps.push_back("写入自定义目录：" + plan.output_path);
  return plan;
}

std::string browser_detail_url(std::string_view source_id, std::string_view item_id) {
  std::string id(util::trim_unicode(item_id));
  if (starts_with(id, "http://") || starts_with(id, "https://")) return id;
  if (source_id == "douyin") return site_origins("douyin").web + "/video/" + id;
  if (source_id == "kuaishou") return site_origins("kuaishou").web + "/short-video/" + id;
  if (source_id == "xiaohongshu") return site_origins("xiaohongshu").web + "/explore/" + id;
  throw util::Error("当前数据源无法从 ID 构造浏览器详情地址：" + std::string(item_id));
}

}  // namespace halcyra::crawler
