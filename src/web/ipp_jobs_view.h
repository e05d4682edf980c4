// What IPP answers say of jobs (rows of the job table with the IPP facts kept beside them),
// and which attributes a request's requested-attributes asks for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/ipp_message.h"
#include "server/job_table.h"
#include "server/server_context.h"

namespace sg {

struct IppRequested {
    // What an absent requested-attributes means: every printer attribute but
    // media-col-database; every job attribute; job-id and job-uri (Get-Jobs).
    enum Default { Printer, JobAll, JobIdentity };

    bool printer_description = false;
    bool job_template = false;
    bool media_col_database = false;  // only when named
    bool job_all = false;
    std::vector<std::string> names;

    bool wants_printer(const std::string& name) const;
    bool wants_job(const std::string& name) const;
};

IppRequested ipp_requested(const ipp::Attribute* requested_attributes, IppRequested::Default fallback);

struct IppJobView {
    ServerContext& server;
    const std::wstring& printer;
    const std::string& host;
    int port;  // the port the request came in on

    // The job table's row of a job of this printer.
    bool find(std::uint64_t id, JobRecord& row) const;
    // job-id, job-uri, job-state, job-state-reasons and job-state-message.
    void add_summary(ipp::Group& group, const JobRecord& row) const;
    void add(ipp::Group& group, const JobRecord& row, const IppRequested& requested) const;
};

}  // namespace sg
