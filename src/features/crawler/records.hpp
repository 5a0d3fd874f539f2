// The crawler's records: the crawl request the front end sends, the replies of the crawl
// commands and the collected contents and comments. Every reply record writes all its keys,
// an absent value as null.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "json/record.hpp"

namespace halcyra::crawler {

enum class AccessMode { kQrCode, kPhoneCode, kCookie, kPublicOnly, kBrowserSession };
enum class HarvestMode { kSearch, kDetail, kCreator };
enum class SaveTarget { kJsonl, kJson, kCsv, kSqlite };
enum class SourceKind { kLifestyleCommunity, kShortVideo, kLongVideo, kOpenForum };
enum class HarvestPhase {
  kIdle,
  kPreparing,
  kAuthenticating,
  kDiscovering,
  kCollecting,
  kPersisting,
  kCompleted,
  kStopping,
  kStopped,
  kFailed,
};

}  // namespace halcyra::crawler

template <>
struct halcyra::json::EnumTraits<halcyra::crawler::AccessMode> {
  using E = halcyra::crawler::AccessMode;
  static constexpr std::array<std::pair<std::string_view, E>, 5> variants{
      {{"qr-code", E::kQrCode},
       {"phone-code", E::kPhoneCode},
       {"cookie", E::kCookie},
       {"public-only", E::kPublicOnly},
       {"browser-session", E::kBrowserSession}}};
};
template <>
struct halcyra::json::EnumTraits<halcyra::crawler::HarvestMode> {
  using E = halcyra::crawler::HarvestMode;
  static constexpr std::array<std::pair<std::string_view, E>, 3> variants{
      {{"search", E::kSearch}, {"detail", E::kDetail}, {"creator", E::kCreator}}};
};
template <>
struct halcyra::json::EnumTraits<halcyra::crawler::SaveTarget> {
  using E = halcyra::crawler::SaveTarget;
  static constexpr std::array<std::pair<std::string_view, E>, 4> variants{
      {{"jsonl", E::kJsonl}, {"json", E::kJson}, {"csv", E::kCsv}, {"sqlite", E::kSqlite}}};
};
template <>
struct halcyra::json::EnumTraits<halcyra::crawler::SourceKind> {
  using E = halcyra::crawler::SourceKind;
  static constexpr std::array<std::pair<std::string_view, E>, 4> variants{
      {{"lifestyle-community", E::kLifestyleCommunity},
       {"short-video", E::kShortVideo},
       {"long-video", E::kLongVideo},
       {"open-forum", E::kOpenForum}}};
};
template <>
struct halcyra::json::EnumTraits<halcyra::crawler::HarvestPhase> {
  using E = halcyra::crawler::HarvestPhase;
  static constexpr std::array<std::pair<std::string_view, E>, 10> variants{
      {{"idle", E::kIdle},
       {"preparing", E::kPreparing},
       {"authenticating", E::kAuthenticating},
       {"discovering", E::kDiscovering},
       {"collecting", E::kCollecting},
       {"persisting", E::kPersisting},
       {"completed", E::kCompleted},
       {"stopping", E::kStopping},
       {"stopped", E::kStopped},
       {"failed", E::kFailed}}};
};

namespace halcyra::crawler {

// What a crawl job is asked to do. Read only; the limits are checked by the plan builder.
struct HarvestRequest {
  std::string source_id;
  AccessMode access_mode = AccessMode::kPublicOnly;
  HarvestMode harvest_mode = HarvestMode::kSearch;
  std::vector<std::string> keywords;
  std::vector<std::string> item_ids;
  std::vector<std::string> creator_ids;
  std::uint32_t start_page = 1;
  bool include_comments = false;
  bool include_replies = false;
  SaveTarget save_target = SaveTarget::kJsonl;
  std::uint32_t max_items = 0;
  std::uint32_t max_comments_per_item = 0;
  std::uint64_t throttle_ms = 0;
  std::string output_dir;
  std::optional<std::string> browser_endpoint;
  std::optional<std::uint64_t> browser_wait_ms;
  std::optional<std::string> cookie_hint;
};

struct SourceDescriptor {
  std::string id;
  std::string label;
  SourceKind kind = SourceKind::kOpenForum;
  std::vector<AccessMode> supported_access;
  std::vector<HarvestMode> supported_modes;
  std::optional<std::string> start_url;
  bool requires_browser = false;
};

struct HarvestPlan {
  SourceDescriptor source;
  HarvestMode mode = HarvestMode::kSearch;
  std::uint64_t seed_count = 0;
  std::vector<std::string> estimated_steps;
  std::string output_namespace;
  std::string output_dir;
  std::string output_path;
};

// State of the current or last job.
struct HarvestStatus {
  HarvestPhase phase = HarvestPhase::kIdle;
  std::optional<std::string> job_id;
  std::optional<std::string> source_id;
  std::optional<HarvestMode> mode;
  std::optional<std::string> started_at;
  std::optional<std::string> finished_at;
  std::uint8_t progress = 0;
  std::string message;
  std::optional<std::string> error_message;
};

struct HarvestLogEntry {
  std::uint64_t id = 0;
  std::string timestamp;
  std::string level;  // "info", "success", "warning" or "error"
  std::string message;
};

struct HarvestHistoryEntry {
  std::string job_id;
  std::string source_id;
  HarvestMode mode = HarvestMode::kSearch;
  std::string started_at;
  std::string finished_at;
  HarvestPhase status = HarvestPhase::kCompleted;
  std::string message;
};

struct BrowserStatusRequest {
  std::string source_id;
  std::optional<std::uint16_t> debug_port;
};

struct BrowserStatusReply {
  std::string endpoint;
  std::uint16_t debug_port = 9222;
  bool cdp_ready = false;
  bool logged_in = false;
  std::string message;
};

// One collected item (a post, note or video).
struct CollectedContent {
  std::string item_id;
  std::string source_id;
  std::string title;
  std::string url;
  std::optional<std::string> author;
  std::optional<std::string> summary;
  std::optional<std::string> published_at;  // as the site writes it
  std::string collected_at;
  json::Json raw = json::Json::object();  // "origin" first: the path that made the record
};

struct CollectedComment {
  std::string comment_id;
  std::string item_id;
  std::string source_id;
  std::optional<std::string> author;
  std::string content;
  std::optional<std::string> published_at;
  std::string collected_at;
  json::Json raw = json::Json::object();
};

// A content with its comments, in order.
struct CollectedItem {
  CollectedContent content;
  std::vector<CollectedComment> comments;
};

}  // namespace halcyra::crawler

HALCYRA_RECORD(halcyra::crawler::HarvestRequest, "HarvestRequest",
               field("sourceId", &T::source_id), field("accessMode", &T::access_mode),
               field("harvestMode", &T::harvest_mode), field("keywords", &T::keywords),
               field("itemIds", &T::item_ids), field("creatorIds", &T::creator_ids),
               field("startPage", &T::start_page), field("includeComments", &T::include_comments),
               field("includeReplies", &T::include_replies), field("saveTarget", &T::save_target),
               field("maxItems", &T::max_items),
               field("maxCommentsPerItem", &T::max_comments_per_item),
               field("throttleMs", &T::throttle_ms), field("outputDir", &T::output_dir),
               field("browserEndpoint", &T::browser_endpoint),
               field("browserWaitMs", &T::browser_wait_ms),
               field("cookieHint", &T::cookie_hint));
HALCYRA_RECORD(halcyra::crawler::SourceDescriptor, "SourceDescriptor", field("id", &T::id),
               field("label", &T::label), field("kind", &T::kind),
               field("supportedAccess", &T::supported_access),
               field("supportedModes", &T::supported_modes), field("startUrl", &T::start_url),
               field("requiresBrowser", &T::requires_browser));
HALCYRA_RECORD(halcyra::crawler::HarvestPlan, "HarvestPlan", field("source", &T::source),
               field("mode", &T::mode), field("seedCount", &T::seed_count),
               field("estimatedSteps", &T::estimated_steps),
               field("outputNamespace", &T::output_namespace),
               field("outputDir", &T::output_dir), field("outputPath", &T::output_path));
HALCYRA_RECORD(halcyra::crawler::HarvestStatus, "HarvestStatus", field("phase", &T::phase),
               field("jobId", &T::job_id), field("sourceId", &T::source_id),
               field("mode", &T::mode), field("startedAt", &T::started_at),
               field("finishedAt", &T::finished_at), field("progress", &T::progress),
               field("message", &T::message), field("errorMessage", &T::error_message));
HALCYRA_RECORD(halcyra::crawler::HarvestLogEntry, "HarvestLogEntry", field("id", &T::id),
               field("timestamp", &T::timestamp), field("level", &T::level),
               field("message", &T::message));
HALCYRA_RECORD(halcyra::crawler::HarvestHistoryEntry, "HarvestHistoryEntry",
               field("jobId", &T::job_id), field("sourceId", &T::source_id),
               field("mode", &T::mode), field("startedAt", &T::started_at),
               field("finishedAt", &T::finished_at), field("status", &T::status),
               field("message", &T::message));
HALCYRA_RECORD(halcyra::crawler::BrowserStatusRequest, "BrowserStatusRequest",
               field("sourceId", &T::source_id), field("debugPort", &T::debug_port));
HALCYRA_RECORD(halcyra::crawler::BrowserStatusReply, "BrowserStatusReply",
               field("endpoint", &T::endpoint), field("debugPort", &T::debug_port),
               field("cdpReady", &T::cdp_ready), field("loggedIn", &T::logged_in),
               field("message", &T::message));
HALCYRA_RECORD(halcyra::crawler::CollectedContent, "CollectedContent",
               field("itemId", &T::item_id), field("sourceId", &T::source_id),
               field("title", &T::title), field("url", &T::url), field("author", &T::author),
               field("summary", &T::summary), field("publishedAt", &T::published_at),
               field("collectedAt", &T::collected_at), field("raw", &T::raw));
HALCYRA_RECORD(halcyra::crawler::CollectedComment, "CollectedComment",
               field("commentId", &T::comment_id), field("itemId", &T::item_id),
               field("sourceId", &T::source_id), field("author", &T::author),
               field("content", &T::content), field("publishedAt", &T::published_at),
               field("collectedAt", &T::collected_at), field("raw", &T::raw));
