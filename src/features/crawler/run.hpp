// The crawl job: the start command's checks and folder, and the job task that walks the job
// through its phases to its final status and history entry.
#pragma once

#include <string>

#include "features/crawler/records.hpp"
#include "features/crawler/state.hpp"

namespace halcyra::app {
class App;
}

namespace halcyra::crawler {

// Checks the request, creates the output folder, records the job and starts its task on the
// runtime. Throws the refusal text; a refused start creates no folder and starts no job.
HarvestStatus start_harvest_job(app::App& app, const HarvestRequest& request);

// The job task's body (runs to its end; all effects go through CrawlerState).
void run_harvest_job(app::App& app, HarvestRequest request, std::string job_id,
                     std::string output_folder, HarvestStopToken token);

inline constexpr const char* kCreatorApiRefusal =
    "创作者主页采集需要平台登录授权，当前适配器暂未接入";
inline constexpr const char* kCreatorBrowserRefusal =
    "当前浏览器辅助采集先支持关键词搜索和详情页，创作者主页将在下一步接入";

}  // namespace halcyra::crawler
