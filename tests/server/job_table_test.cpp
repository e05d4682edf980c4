/*
 * Exercises the bounded in-memory table of print jobs, both directly by id and through Job objects
 * that write to it once track has been called. A row begins at open, collects bytes, type and
 * phase, and leaves when newer rows fill the table. Readers take snapshots, newest first,
 * optionally narrowed to one printer. Cancelling and spooling compete for the same row: whichever
 * is recorded first decides the answer the other gets. The last test runs writers, cancels and a
 * reader together and then checks the rows that remain.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "common/text.h"
#include "server/job.h"
#include "server/job_table.h"

namespace sg {
namespace {

// Keeps the order of the rows, so comparing the result checks the sorting as well as which rows
// are there.
std::vector<std::uint64_t> ids(const std::vector<JobRecord>& rows) {
    std::vector<std::uint64_t> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
}

TEST(JobTable, KeepsTheNewestRowsNewestFirstAndFiltersByPrinter) {
    // Room for three rows: after five opens, 1 and 2 are gone. Odd ids went to Office and even
    // ones to Label, which leaves 5 and 3 for Office and 4 for Label.
    JobTable table(3);
    for (std::uint64_t id = 1; id <= 5; ++id) table.open(id, id % 2 ? L"Office" : L"Label", L"10.0.0.1");
    EXPECT_EQ(ids(table.snapshot()), (std::vector<std::uint64_t>{5, 4, 3}));
    // The filter ignores case: the rows were opened as "Office".
    EXPECT_EQ(ids(table.snapshot(L"office")), (std::vector<std::uint64_t>{5, 3}));
    EXPECT_EQ(ids(table.snapshot(L"Label")), (std::vector<std::uint64_t>{4}));
    // An empty printer name means no filter; the limit then keeps the newest two of the three
    // rows.
    EXPECT_EQ(ids(table.snapshot({}, 2)), (std::vector<std::uint64_t>{5, 4}));
    // One row by id, of any printer or only of the one named.
    JobRecord row;
    ASSERT_TRUE(table.row(4, row));
    EXPECT_EQ(row.id, 4u);
    EXPECT_EQ(row.printer, L"Label");
    EXPECT_TRUE(table.row(3, row, L"office"));
    EXPECT_EQ(row.id, 3u);
    // Row 4 exists but belongs to Label, so asking for it under another printer counts as not
    // found.
    EXPECT_FALSE(table.row(4, row, L"Office"));
    EXPECT_FALSE(table.row(1, row));
    // A row that was pushed out takes no update and is not found again.
    table.set_bytes(1, 99);
    table.set_phase(1, JobPhase::Completed);
    EXPECT_EQ(table.request_cancel(1, L"127.0.0.1"), CancelOutcome::NotFound);
    // An id without a row may still spool: only a recorded cancel holds a job back, so losing its
    // row does not stop a job from printing.
    EXPECT_TRUE(table.begin_spooling(1));
    for (const auto& r : table.snapshot()) EXPECT_EQ(r.bytes, 0u);
    // Opening an id twice keeps the one row (LPD opens it before the job object exists).
    table.set_bytes(5, 10);
    table.open(5, L"Other", L"x");
    EXPECT_EQ(table.snapshot().size(), 3u);
    EXPECT_EQ(table.snapshot()[0].printer, L"Office");
    EXPECT_EQ(table.snapshot()[0].bytes, 10u);

    // Outside texts are cut to their limit.
    table.open(6, std::wstring(5000, L'P'), std::wstring(300, L'a'));
    table.set_type(6, std::string(100000, 't'));
    const JobRecord newest = table.snapshot()[0];
    EXPECT_EQ(newest.printer.size(), kJobTextLimit);
    EXPECT_EQ(newest.peer.size(), kJobTextLimit);
    EXPECT_EQ(newest.type.size(), kJobTextLimit);
}

TEST(JobTable, JobStatesBecomePhasesWithTheirTimesAndAnEndIsFinal) {
    JobTable table;
    {
        // The inner scope destroys the job before the last checks, which shows that its
        // destruction does not overwrite the Completed phase.
        Job job(7, L"Office", L"10.0.0.2", L"raw");
        job.track(table);
        JobRecord row = table.snapshot()[0];
        EXPECT_EQ(row.phase, JobPhase::Pending);
        EXPECT_NE(row.created, JobRecord::Clock::time_point{});
        // A default time point marks a stage not reached yet.
        EXPECT_EQ(row.processing, JobRecord::Clock::time_point{});
        job.set_received(1000);
        EXPECT_EQ(table.snapshot()[0].bytes, 1000u);
        job.set_payload("%!PS-Adobe-3.0\nshowpage\n");
        row = table.snapshot()[0];
        // The payload's own size replaces the 1000 reported while receiving: 14 characters, a
        // newline, 8 characters and a newline make 24.
        EXPECT_EQ(row.bytes, 24u);
        EXPECT_EQ(row.type, L"PostScript");
        job.set_state(JobState::Printing);
        row = table.snapshot()[0];
        EXPECT_EQ(row.phase, JobPhase::Processing);
        EXPECT_NE(row.processing, JobRecord::Clock::time_point{});
        EXPECT_EQ(row.completed, JobRecord::Clock::time_point{});
        job.set_state(JobState::Printed);
        job.set_state(JobState::Printing);  // nothing moves a job out of its end
    }
    JobRecord row = table.snapshot()[0];
    EXPECT_EQ(row.phase, JobPhase::Completed);
    // Not strictly greater, since both stages can fall on the same clock tick.
    EXPECT_GE(row.completed, row.processing);

    const struct {
        JobState state;
        JobPhase phase;
    } ends[] = {{JobState::Failed, JobPhase::Aborted}, {JobState::Discarded, JobPhase::Aborted},
                {JobState::Canceled, JobPhase::Canceled}};
    std::uint64_t id = 10;
    for (const auto& e : ends) {
        Job job(++id, L"Office", L"10.0.0.2", L"raw");
        job.track(table);
        job.set_state(e.state);
        // Read while the job still lives, so the phase comes from set_state and not from the
        // destructor.
        EXPECT_EQ(table.snapshot()[0].phase, e.phase);
    }
    // A job that goes without an end (an error skipped it) does not stay pending.
    { Job job(++id, L"Office", L"10.0.0.2", L"raw"); job.track(table); }
    EXPECT_EQ(table.snapshot()[0].phase, JobPhase::Aborted);
    // One dropped after a cancel request was canceled, not aborted.
    {
        Job job(++id, L"Office", L"10.0.0.2", L"raw");
        job.track(table);
        ASSERT_EQ(table.request_cancel(id, L"10.0.0.2"), CancelOutcome::Canceled);
        EXPECT_TRUE(job.cancel_requested());
        EXPECT_FALSE(job.begin_spooling());
        // Discarded alone maps to Aborted, as in the loop above; the accepted cancel is what turns
        // this end into Canceled.
        job.set_state(JobState::Discarded);
    }
    EXPECT_EQ(table.snapshot()[0].phase, JobPhase::Canceled);
}

TEST(JobTable, CancelOnlyFromTheSenderOrThisMachineAndOnlyBeforeTheSpooler) {
    // The job's sender is 192.168.1.20. Besides it, loopback in its forms may cancel: anything in
    // 127.x, ::1 and the IPv4-mapped spelling. An empty text or an address with a port matches
    // nothing and is refused.
    const struct {
        const wchar_t* requester;
        CancelOutcome outcome;
    } cases[] = {
        {L"192.168.1.20", CancelOutcome::Canceled},   {L"192.168.1.21", CancelOutcome::Forbidden},
        {L"127.0.0.1", CancelOutcome::Canceled},      {L"127.8.0.1", CancelOutcome::Canceled},
        {L"::1", CancelOutcome::Canceled},            {L"::ffff:127.0.0.1", CancelOutcome::Canceled},
        {L"::ffff:192.168.1.21", CancelOutcome::Forbidden}, {L"", CancelOutcome::Forbidden},
        {L"127.0.0.1:80", CancelOutcome::Forbidden},  {L"fe80::1", CancelOutcome::Forbidden},
    };
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(wide_to_utf8(c.requester));
        // A fresh table per case, so one accepted cancel cannot affect the next case.
        JobTable table;
        table.open(++id, L"Office", L"192.168.1.20");
        EXPECT_EQ(table.request_cancel(id, c.requester), c.outcome);
        EXPECT_EQ(table.cancel_requested(id), c.outcome == CancelOutcome::Canceled);
        // A refused cancel leaves no trace: the job may still go to the spooler.
        EXPECT_EQ(table.begin_spooling(id), c.outcome != CancelOutcome::Canceled);
    }
    JobTable table;
    table.open(1, L"Office", L"192.168.1.20");
    // From here on a cancel comes too late, even from the sender, and is not recorded either.
    ASSERT_TRUE(table.begin_spooling(1));
    EXPECT_EQ(table.request_cancel(1, L"192.168.1.20"), CancelOutcome::TooLate);
    EXPECT_FALSE(table.cancel_requested(1));
    table.open(2, L"Office", L"192.168.1.20");
    table.set_phase(2, JobPhase::Aborted);
    EXPECT_EQ(table.request_cancel(2, L"127.0.0.1"), CancelOutcome::TooLate);
    // The address is checked before the state: a stranger learns nothing of the job's stage.
    EXPECT_EQ(table.request_cancel(2, L"192.168.1.99"), CancelOutcome::Forbidden);
}

TEST(JobTable, UnfinishedCountsOnlyThePrintersOpenJobs) {
    JobTable table(3);
    table.open(1, L"Office", L"10.0.0.1");
    table.open(2, L"office", L"10.0.0.1");
    table.set_phase(2, JobPhase::Processing);
    table.open(3, L"Lab", L"10.0.0.1");
    // One job is pending and one processing; both count, and the three spellings of the name are
    // one printer.
    EXPECT_EQ(table.unfinished(L"OFFICE").count, 2);
    EXPECT_TRUE(table.unfinished(L"Office").processing);
    table.set_phase(2, JobPhase::Completed);
    table.open(4, L"Lab", L"10.0.0.1");  // pushes job 1 out
    const JobTable::Unfinished office = table.unfinished(L"Office");
    // Job 2 has ended and job 1 lost its row while still pending, so a job without a row no longer
    // counts.
    EXPECT_EQ(office.count, 0);
    EXPECT_FALSE(office.processing);
    EXPECT_EQ(table.unfinished(L"Lab").count, 2);
}

TEST(JobTable, ConcurrentIntakesAndReadersKeepTheBoundAndEveryRowWhole) {
    JobTable table;
    std::atomic<std::uint64_t> next{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 6; ++t) {
        writers.emplace_back([&] {
            for (int n = 0; n < 2000; ++n) {
                // The shared counter gives each job its own id across the six threads, 1 to 12000
                // in total.
                const std::uint64_t id = ++next;
                Job job(id, L"P" + std::to_wstring(id % 3), L"10.0.0.3", L"raw");
                job.track(table);
                // Bytes equal to the id let the final check notice a row holding another job's
                // data.
                job.set_received(id);
                job.set_state(JobState::Printing);
                // The previous id may belong to another thread and be at any stage, have no row
                // yet, or be 0, which is never opened. The outcome is ignored, because a job that
                // goes on to Printed must end as Completed either way.
                table.request_cancel(id - 1, L"10.0.0.3");
                job.set_state(JobState::Printed);
            }
        });
    }
    std::thread reader([&] {
        while (!done) {
            const auto rows = table.snapshot(L"P1");
            EXPECT_LE(rows.size(), kJobTableRows);
            for (const auto& r : rows) EXPECT_EQ(r.printer, L"P1");
        }
    });
    for (auto& w : writers) w.join();
    // Set after the writers are joined, so reading overlaps their whole run, and before joining
    // the reader, which would otherwise loop forever.
    done = true;
    reader.join();
    const auto rows = table.snapshot();
    ASSERT_EQ(rows.size(), kJobTableRows);
    const std::vector<std::uint64_t> row_ids = ids(rows);
    // A set drops duplicates, so an equal size proves that no id has two rows.
    const std::set<std::uint64_t> unique(row_ids.begin(), row_ids.end());
    EXPECT_EQ(unique.size(), kJobTableRows);
    for (const auto& r : rows) {
        EXPECT_EQ(r.bytes, r.id);
        EXPECT_TRUE(r.phase == JobPhase::Completed) << job_phase_name(r.phase);
    }
    // What stays is what was opened last (which of the writers' ids that is depends on how
    // the threads ran): a table filled once more holds only the new rows, newest first.
    for (std::uint64_t id = 20001; id <= 20000 + kJobTableRows; ++id) table.open(id, L"P0", L"10.0.0.4");
    const std::vector<std::uint64_t> after = ids(table.snapshot());
    ASSERT_EQ(after.size(), kJobTableRows);
    EXPECT_EQ(after.front(), 20000 + kJobTableRows);
    EXPECT_EQ(after.back(), 20001u);
}

}  // namespace
}  // namespace sg
