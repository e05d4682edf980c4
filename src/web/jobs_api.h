// The job list as JSON (GET /api/jobs[?printer=NAME]) and cancel requests
// (POST /api/jobs/<id>/cancel), answered from the server's job table.
#pragma once

#include <string>
#include <vector>

#include "platform/net.h"
#include "server/job_table.h"
#include "server/server_context.h"
#include "web/http.h"

namespace sg {

// "2027-01-03T08:02:34Z"; empty for the epoch (not yet).
std::string utc_time_text(JobRecord::Clock::time_point when);

// {"jobs":[{...}, ...]} in the order given.
std::string jobs_json(const std::vector<JobRecord>& jobs);

// Whether the target is one of the two job routes.
bool is_jobs_target(const std::string& target);

// Answers a request for a job route; `peer` is the address it came from.
void handle_jobs_request(ServerContext& server, net::Socket& socket, const HttpRequest& request,
                         const std::wstring& peer);

}  // namespace sg
