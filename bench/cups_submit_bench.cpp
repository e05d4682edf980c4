// One RAW document through the product's CUPS spooler, the same calls the RAW submission
// makes (open, document, page, one write of the whole job, end, close), from a job already
// in memory as in the server. Prints the steady clock (CLOCK_MONOTONIC) at the open, the
// seconds from open to close and the CUPS job. Driven by cups_submit_bench.py, which times
// `lp -o raw` beside it.
//   cups_submit_bench QUEUE FILE
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/text.h"
#include "platform/posix/spooler_choice.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: cups_submit_bench QUEUE FILE\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
    std::string job(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
    in.seekg(0);
    if (!in || !in.read(job.data(), static_cast<std::streamsize>(job.size()))) {
        std::fprintf(stderr, "cannot read %s\n", argv[2]);
        return 2;
    }
    const auto t0 = std::chrono::steady_clock::now();
    sg::spool::Spooler& spooler = *sg::spool::chosen_spooler(L"cups");
    std::wstring error;
    auto queue = spooler.open(sg::utf8_to_wide(argv[1]), error);
    std::size_t written = 0;
    const bool ok = queue && queue->start_document(L"Spoolgate RAW Job", L"RAW", error) && queue->start_page(error) &&
                    queue->write(job.data(), job.size(), written, error) && queue->end_page(error) &&
                    queue->end_document(error) && queue->close(error);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok || written != job.size()) {
        std::fprintf(stderr, "submission failed: %s\n", sg::wide_to_utf8(error).c_str());
        return 1;
    }
    std::printf("%.6f %.6f %s\n", std::chrono::duration<double>(t0.time_since_epoch()).count(), seconds,
                sg::wide_to_utf8(queue->job_reference()).c_str());
    return 0;
}
