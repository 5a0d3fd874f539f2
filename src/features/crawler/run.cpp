#include "features/crawler/run.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/app.hpp"
#include "app/blocking.hpp"
#include "app/errors.hpp"
#include "app/out_of_memory.hpp"
#include "features/crawler/browser.hpp"
#include "features/crawler/search.hpp"
#include "features/crawler/sites.hpp"
#include "features/crawler/sources.hpp"
#include "features/crawler/storage.hpp"
#include "features/crawler/text.hpp"
#include "features/crawler/xhs.hpp"
#include "util/error.hpp"
#include "util/ids.hpp"
#include "util/text.hpp"

namespace halcyra::crawler {

namespace {

using P = HarvestPhase;

// One pass of a job: the count of contents written, or util::Error with the text that fails
// the job.
class Harvest {
 public:
  Harvest(app::App& app, HarvestRequest request, const std::string& job_id,
          const std::string& folder, std::stop_token stop)
      : app_(app), request_(std::move(request)), job_id_(job_id), folder_(folder), stop_(stop) {}

  std::uint64_t run() {
    stamp_ = crawler_run_stamp();
    output_ = std::make_unique<CrawlOutput>(folder_, request_.save_target, stamp_);
    report(P::kDiscovering, 30, "正在请求目标页面");
    const std::string& id = request_.source_id;
    std::uint64_t written = 0;
    try {
      if (id == "douyin" || id == "kuaishou" || id == "xiaohongshu") written = browser_path();
      else written = api_path();
    } catch (...) {
      // What was saved stays stored: the pending rows are committed (best effort) as the
      // output closes.
      app::run_blocking(app_, [&] { output_.reset(); });
      throw;
    }
    app::run_blocking(app_, [&] { output_->close(); });
    return written;
  }

 private:
  void report(P phase, std::uint8_t progress, const std::string& message,
              std::string_view level = "info") {
    CrawlerState::of(app_).report_progress(job_id_, phase, progress, message, level);
  }
  // Work that waits (the network, a pause): the records saved so far are committed first.
  template <class Work>
  auto blocking(Work&& work) {
    return app::run_blocking(app_, [&] {
      output_->commit();
      return work();
    });
  }
  bool limit_reached() const {
    return static_cast<std::uint32_t>(written_) >= request_.max_items;
  }
  std::size_t remaining() const {
    return request_.max_items - std::min<std::uint64_t>(written_, request_.max_items);
  }
  void throttle() {
    blocking([ms = request_.throttle_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    });
  }
  template <class Record>
  void save(const Record& record) {
    app::run_blocking(app_, [&] { output_->save(record); });
  }

  std::uint64_t api_path() {
    const std::optional<std::string> cookie = request_.cookie_hint;
    switch (request_.harvest_mode) {
      case HarvestMode::kSearch: {
        for (const std::string& keyword : request_.keywords) {
          if (stop_.stop_requested()) return written_;
          if (limit_reached()) break;
          report(P::kCollecting, 45, "正在采集关键词：" + keyword);
          auto contents = blocking([&] {
            return search_keyword_via_api(http_, request_, keyword, remaining(), cookie);
          });
          for (const CollectedContent& content : contents) {
            if (stop_.stop_requested() || limit_reached()) break;
            save_with_api_comments(content, cookie);
          }
          throttle();
        }
        break;
      }
      case HarvestMode::kDetail: {
        for (const std::string& item : request_.item_ids) {
          if (stop_.stop_requested() || limit_reached()) break;
          report(P::kCollecting, 55, "正在采集详情：" + item);
          CollectedContent content =
              blocking([&] { return fetch_detail_via_api(http_, request_, item, cookie); });
          save_with_api_comments(content, cookie);
          throttle();
        }
        break;
      }
      case HarvestMode::kCreator:
        throw util::Error(kCreatorApiRefusal);
    }
    report(P::kPersisting, 92, "已写入 " + std::to_string(written_) + " 条内容");
    return written_;
  }

  void save_with_api_comments(const CollectedContent& content,
                              const std::optional<std::string>& cookie) {
    save(content);
    if (request_.include_comments) {
      auto comments = blocking(
          [&] { return fetch_comments_via_api(http_, request_, content, cookie, stop_); });
      for (const CollectedComment& comment : comments) save(comment);
    }
    ++written_;
  }

  std::uint64_t browser_path() {
    std::uint16_t port = 9222;
    if (request_.browser_endpoint && !util::trim_unicode(*request_.browser_endpoint).empty())
      port = crawler_endpoint_port(*request_.browser_endpoint);
    request_.browser_endpoint = crawler_cdp_endpoint(port);
    report(P::kAuthenticating, 12, "正在打开采集浏览器窗口……");
    blocking([&] {
      launch_crawler_browser(request_.source_id, crawler_profile_dir(request_.source_id),
                             crawler_source_urls(request_.source_id), port);
    });
    if (request_.source_id == "xiaohongshu") {
      BrowserSteps steps{
          [this](P phase, std::uint8_t progress, const std::string& message,
                 std::string_view level) { report(phase, progress, message, level); }};
      blocking(
          [&] { wait_for_xhs_login(*request_.browser_endpoint, request_.browser_wait_ms, steps); });
    }
    switch (request_.harvest_mode) {
      case HarvestMode::kSearch:
        for (const std::string& keyword : request_.keywords) {
          if (stop_.stop_requested() || limit_reached()) break;
          report(P::kCollecting, 45, "正在从浏览器搜索页提取内容：" + keyword);
          auto items = blocking([&] {
            return browser_keyword_search(*signer_, http_, keyword, remaining(), request_);
          });
          for (const CollectedItem& item : items) {
            if (stop_.stop_requested() || limit_reached()) break;
            for (const CollectedComment& comment : item.comments) save(comment);
            save(item.content);
            ++written_;
          }
          report(P::kCollecting, 65,
                 "关键词 " + keyword + " 已提取 " + std::to_string(written_) + " 条内容");
          throttle();
        }
        break;
      case HarvestMode::kDetail:
        for (const std::string& item_id : request_.item_ids) {
          if (stop_.stop_requested() || limit_reached()) break;
          std::string url = browser_detail_url(request_.source_id, item_id);
          report(P::kCollecting, 55, "正在通过浏览器采集详情：" + item_id);
          CollectedItem item = blocking(
              [&] { return fetch_detail_via_browser(*signer_, http_, request_, item_id, url); });
          for (const CollectedComment& comment : item.comments) save(comment);
          save(item.content);
          ++written_;
          throttle();
        }
        break;
      case HarvestMode::kCreator:
        throw util::Error(kCreatorBrowserRefusal);
    }
    report(P::kPersisting, 92, "已写入 " + std::to_string(written_) + " 条浏览器采集内容");
    return written_;
  }

  app::App& app_;
  HarvestRequest request_;
  const std::string& job_id_;
  const std::string& folder_;
  std::stop_token stop_;
  SiteHttp http_;
  std::shared_ptr<XhsSigner> signer_ = XhsSignerSlot::of(app_).get();
  std::string stamp_;
  std::unique_ptr<CrawlOutput> output_;
  std::uint64_t written_ = 0;
};

}  // namespace

void run_harvest_job(app::App& app, HarvestRequest request, std::string job_id,
                     std::string output_folder, HarvestStopToken token) {
  CrawlerState& state = CrawlerState::of(app);
  std::stop_token stop = token.get_token();
  state.report_progress(job_id, P::kPreparing, 10, "正在准备采集计划", "info");
  if (stop.stop_requested()) {
    state.finish_job(job_id, P::kStopped, "采集任务已停止", std::nullopt);
    return;
  }
  state.report_progress(job_id, P::kAuthenticating, 20, "正在校验访问方式", "info");
  if (request.access_mode == AccessMode::kQrCode || request.access_mode == AccessMode::kPhoneCode) {
    state.fail_job(job_id, std::string(kCodeLoginRefusal));
    return;
  }
  try {
    Harvest harvest(app, request, job_id, output_folder, stop);
    std::uint64_t written = harvest.run();
    if (stop.stop_requested())
      state.finish_job(job_id, P::kStopped, "采集任务已停止", std::nullopt);
    else
      state.finish_job(job_id, P::kCompleted,
                       "采集任务已完成，写入 " + std::to_string(written) + " 条内容，结果已保存到 " +
                           output_folder,
                       std::nullopt);
  } catch (const std::exception& e) {
    state.fail_job(job_id, app::failure_text(e));
  }
}

HarvestStatus start_harvest_job(app::App& app, const HarvestRequest& request) {
  HarvestPlan plan = build_harvest_plan(request);
  // Refused before the folder is made, so a refused start leaves nothing behind.
  if (CrawlerState::of(app).has_job()) throw app::CommandError("已有采集任务正在运行");
  std::error_code ec;
  std::filesystem::create_directories(plan.output_path, ec);
  if (ec) throw app::CommandError("无法创建数据存储目录：" + ec.message());
  HarvestStatus status;
  status.phase = P::kPreparing;
  status.job_id = util::new_uuid_v4();
  status.source_id = request.source_id;
  status.mode = request.harvest_mode;
  status.started_at = crawler_now_rfc3339();
  status.progress = 0;
  status.message = "采集任务已创建";
  HarvestStopToken token;
  CrawlerState::of(app).begin_job(request, status, plan.output_path, token);
  app.spawn([&app, request, job_id = *status.job_id, folder = plan.output_path, token] {
    run_harvest_job(app, request, job_id, folder, token);
  });
  return status;
}

}  // namespace halcyra::crawler
