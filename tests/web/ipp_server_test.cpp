// The IPP printers' operations through serve_ipp_request: refused requests, the job
// operations and their rules, documents that arrive in pieces.
#include "web/ipp_server.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "web/ipp_fixture.h"

namespace sg {
namespace {

using namespace sg::testing;
using ipp::Op;
using ipp::Status;
using ipp::Tag;

// Gives 0 when the answer has no job, as after a refusal. Job ids in IPP start at 1, so 0 can't be
// mistaken for one.
std::int32_t job_id_of(const IppReply& r) {
    const ipp::Attribute* id = r.find(Tag::JobGroup, "job-id");
    return id ? id->values.at(0).a : 0;
}
// 0 stands for a missing attribute; the job states of IPP start at 3 for pending.
std::int32_t job_state_of(const IppReply& r) {
    const ipp::Attribute* s = r.find(Tag::JobGroup, "job-state");
    return s ? s->values.at(0).a : 0;
}

// Names the job by printer-uri and job-id together. Unless told otherwise it asks as alice from
// this machine, and the rules on who may touch a job depend on that address.
IppReply job_op(IppContext& server, Op op, std::int32_t id, std::vector<ipp::Attribute> extra = {},
                const std::string& document = {}, const std::wstring& peer = L"127.0.0.1", const std::string& user = "alice") {
    extra.insert(extra.begin(), ipp_integer("job-id", id));
    return ipp_serve(server, ipp_request(op, std::move(extra), {}, kIppPrinterUri, user), document, peer);
}

TEST(IppServer, RefusedRequestsTable) {
    // A request that is in order; the variants below are copies, changed in the one respect their
    // row is about.
    ipp::Message base = ipp_request(Op::GetPrinterAttributes);
    // The variants must still be encodable: the encoder is not what is tested here, the server's
    // answer is.
    auto bytes = [](ipp::Message m) { return ipp::encode(m).value(); };
    ipp::Message v00 = base;
    v00.major = 0;
    ipp::Message id0 = base;
    id0.request_id = 0;
    ipp::Message no_charset = base;
    // ipp_request puts attributes-charset first, so erasing the first attribute removes exactly
    // that one.
    no_charset.groups[0].attributes.erase(no_charset.groups[0].attributes.begin());
    ipp::Message v11 = base;
    v11.major = 1;
    v11.minor = 1;
    // Replaces the operation with one that is not served. The same message is sent again after the
    // loop to check the version of the answer.
    v11.code = static_cast<std::uint16_t>(Op::HoldJob);
    // The cut after 30 bytes falls right behind the name attributes-charset: 8 bytes of header, 1
    // group tag, 1 value tag, 2 bytes of name length and 18 of name. The value is missing, so the
    // attributes can't be decoded.
    const struct {
        const char* what;
        std::string body;
        Status status;
    } cases[] = {
        {"version 0.0", bytes(v00), Status::VersionNotSupported},
        {"request-id 0", bytes(id0), Status::BadRequest},
        {"no attributes-charset", bytes(no_charset), Status::BadRequest},
        {"cut inside the attributes", bytes(base).substr(0, 30), Status::BadRequest},
        {"no printer-uri", bytes(ipp_request(Op::GetPrinterAttributes, {}, {}, "")), Status::BadRequest},
        {"another printer", bytes(ipp_request(Op::GetPrinterAttributes, {}, {}, "ipp://127.0.0.1:8631/ipp/print/Other")),
         Status::NotFound},
        {"printer-uri of another scheme", bytes(ipp_request(Op::GetPrinterAttributes, {}, {}, "mailto:x@y")), Status::NotFound},
        {"an operation not served", bytes(v11), Status::OperationNotSupported},
        {"job-id missing", bytes(ipp_request(Op::GetJobAttributes)), Status::BadRequest},
        {"job-id of no job", bytes(ipp_request(Op::GetJobAttributes, {ipp_integer("job-id", 999)})), Status::NotFound},
        {"job-uri of another printer",
         bytes(ipp_request(Op::CancelJob, {ipp::Attribute("job-uri", ipp::Value::string(Tag::Uri, "ipp://h/ipp/print/Other/1"))}, {}, "")),
         Status::NotFound},
        {"which-jobs not served", bytes(ipp_request(Op::GetJobs, {ipp_keyword("which-jobs", "fetchable")})),
         Status::AttributesOrValuesNotSupported},
        {"compressed document", bytes(ipp_request(Op::PrintJob, {ipp_keyword("compression", "gzip")})),
         Status::CompressionNotSupported},
        {"document format not offered", bytes(ipp_request(Op::PrintJob, {ipp_mime("application/x-unknown")})),
         Status::DocumentFormatNotSupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each row, so no job or document of an earlier row can affect the
        // result.
        IppContext server;
        const IppReply r = ipp_serve_bytes(server, c.body);
        // Even a request that can't be decoded has to get a well-formed IPP answer.
        ASSERT_TRUE(r.decoded);
        EXPECT_EQ(r.status(), c.status) << ipp::status_name(r.status());
        // Most rows ask for printer attributes or jobs; none of the refusals may carry the
        // printer's attributes or, as checked next, leave a document in the spooler.
        EXPECT_EQ(r.find(Tag::PrinterGroup, "printer-uri-supported"), nullptr);
        EXPECT_TRUE(server.caps_spool.documents().empty());
    }
    // The answer speaks the request's version.
    IppContext server;
    const IppReply r = ipp_serve_bytes(server, bytes(v11));
    EXPECT_EQ(r.message.major, 1);
    EXPECT_EQ(r.message.minor, 1);
    // The id set by ipp_request, by which a client matches the answer to its request.
    EXPECT_EQ(r.message.request_id, 7);
}

TEST(IppServer, PrintJobHandsTheDocumentOnAndAnswersItsState) {
    IppContext server;
    // Holds an escape byte and a CR LF pair, so a change to the bytes on their way would show in
    // the comparison below.
    const std::string document = "\x1b%-12345X@PJL ENTER LANGUAGE=PCL\r\nhello";
    // In pieces of 7 bytes: the document starts inside the piece that ends the attributes.
    const IppReply r = ipp_serve(server,
                                 ipp_request(Op::PrintJob, {ipp_mime("application/octet-stream"),
                                                            ipp::Attribute("job-name", ipp::Value::string(Tag::Name, "report"))},
                                             {ipp_integer("copies", 2)}),
                                 document, L"127.0.0.1", 7);
    ASSERT_EQ(r.status(), Status::Ok);
    EXPECT_FALSE(r.body_left_unread);
    const auto printed = server.caps_spool.printed();
    ASSERT_EQ(printed.size(), 2u);  // the fake queue counts no copies: the document twice
    EXPECT_EQ(printed[0].bytes, document);
    // The answer to Print-Job already reports the final state, as the document has gone to the
    // queue by then.
    EXPECT_EQ(job_state_of(r), static_cast<std::int32_t>(ipp::JobState::Completed));
    const std::int32_t id = job_id_of(r);
    ASSERT_GT(id, 0);
    EXPECT_EQ(r.find(Tag::JobGroup, "job-uri")->values[0].text,
              "ipp://127.0.0.1:8631/ipp/print/Office%20Laser/" + std::to_string(id));

    const IppReply attrs = job_op(server, Op::GetJobAttributes, id);
    ASSERT_EQ(attrs.status(), Status::Ok);
    EXPECT_EQ(attrs.find(Tag::JobGroup, "job-name")->values[0].text, "report");
    EXPECT_EQ(attrs.find(Tag::JobGroup, "job-originating-user-name")->values[0].text, "alice");
    EXPECT_EQ(attrs.find(Tag::JobGroup, "copies")->values[0].a, 2);
    // For a job that has not ended, IPP gives this attribute the no-value tag; an integer shows
    // that a time was recorded.
    EXPECT_EQ(attrs.find(Tag::JobGroup, "time-at-completed")->values[0].tag, Tag::Integer);

    // Completed: too late to cancel.
    EXPECT_EQ(job_op(server, Op::CancelJob, id).status(), Status::NotPossible);
}

TEST(IppServer, PrintJobWhoseBodyIsCutShortIsNotPrinted) {
    IppContext server;
    // Built by hand because ipp_serve_bytes has no way to make the source fail. The server gets
    // the attributes and all of "partial", and then -1 where the end of the body would be.
    StringSource source(ipp::encode(ipp_request(Op::PrintJob)).value() + "partial", 1 << 20, true);
    IppExchange exchange{kIppPrinter, L"127.0.0.1", "127.0.0.1", 8631};
    const IppAnswer answer = serve_ipp_request(server, exchange, source);
    const ipp::Decoded reply = ipp::decode(answer.body);
    EXPECT_EQ(static_cast<Status>(reply.message.code), Status::BadRequest);
    EXPECT_TRUE(answer.body_left_unread);
    EXPECT_TRUE(server.caps_spool.printed().empty());
    // The job was entered before the document broke off, so it stays in the table, but it must not
    // count as completed.
    ASSERT_EQ(server.job_table().snapshot().size(), 1u);
    EXPECT_NE(server.job_table().snapshot()[0].phase, JobPhase::Completed);
}

TEST(IppServer, RefusedPrintJobLeavesTheBodyUnread) {
    IppContext server;
    // The source allows pieces of up to 1 MiB, so the server's own buffer decides how much of the
    // 100000 bytes is read along with the attributes.
    const IppReply r = ipp_serve(server, ipp_request(Op::PrintJob, {ipp_mime("image/x-nothing")}), std::string(100000, 'x'));
    EXPECT_EQ(r.status(), Status::DocumentFormatNotSupported);
    EXPECT_TRUE(r.body_left_unread);
    // The format is checked before a job is made, so the refusal leaves no entry behind.
    EXPECT_TRUE(server.job_table().snapshot().empty());
}

TEST(IppServer, CreateJobThenSendDocument) {
    IppContext server;
    const IppReply created = ipp_serve(server, ipp_request(Op::CreateJob, {}, {ipp_keyword("sides", "two-sided-long-edge")}));
    // The printer reports no duplex: the job is taken, the sides are not.
    ASSERT_EQ(created.status(), Status::OkIgnoredOrSubstituted);
    EXPECT_EQ(created.find(Tag::UnsupportedGroup, "sides")->values[0].text, "two-sided-long-edge");
    const std::int32_t id = job_id_of(created);
    EXPECT_EQ(job_state_of(created), static_cast<std::int32_t>(ipp::JobState::Pending));
    EXPECT_EQ(created.find(Tag::JobGroup, "job-state-reasons")->values[0].text, "job-incoming");

    // Without last-document: refused, and the job still waits.
    EXPECT_EQ(job_op(server, Op::SendDocument, id, {}, "doc").status(), Status::BadRequest);
    // A refused Send-Document must not use up the job: it goes on waiting, and the correct request
    // further down still prints.
    EXPECT_EQ(server.ipp_jobs().pending_count(), 1u);
    // From another address: refused too.
    EXPECT_EQ(job_op(server, Op::SendDocument, id, {ipp_boolean("last-document", true)}, "doc", L"192.0.2.9").status(),
              Status::NotAuthorized);

    // Comes from the creating address and with last-document set, the two things the refused
    // attempts lacked one at a time.
    const IppReply sent = job_op(server, Op::SendDocument, id, {ipp_boolean("last-document", true)}, "the document");
    ASSERT_EQ(sent.status(), Status::Ok);
    EXPECT_EQ(job_state_of(sent), static_cast<std::int32_t>(ipp::JobState::Completed));
    ASSERT_EQ(server.caps_spool.printed().size(), 1u);
    EXPECT_EQ(server.caps_spool.printed()[0].bytes, "the document");

    // One document per job.
    EXPECT_EQ(job_op(server, Op::SendDocument, id, {ipp_boolean("last-document", true)}, "more").status(),
              Status::MultipleDocumentJobsNotSupported);
    // Closing a job that already has its document changes nothing and is answered with Ok.
    EXPECT_EQ(job_op(server, Op::CloseJob, id).status(), Status::Ok);
}

TEST(IppServer, CreatedJobsAreBoundedAndTimeOut) {
    IppContext server;
    std::vector<std::int32_t> ids;
    // Fills the allowance of one address exactly, so the next request from it is the first one too
    // many.
    for (std::size_t i = 0; i < kIppPendingJobsPerPeer; ++i) {
        const IppReply r = ipp_serve(server, ipp_request(Op::CreateJob), {}, L"192.0.2.1");
        ASSERT_EQ(r.status(), Status::Ok);
        ids.push_back(job_id_of(r));
    }
    EXPECT_EQ(ipp_serve(server, ipp_request(Op::CreateJob), {}, L"192.0.2.1").status(), Status::Busy);
    // Another address still gets its job, which shows that the limit is counted per peer.
    EXPECT_EQ(ipp_serve(server, ipp_request(Op::CreateJob), {}, L"192.0.2.2").status(), Status::Ok);

    // Just before the time-out nothing ends; after it every waiting job is aborted.
    expire_ipp_jobs(server, std::chrono::steady_clock::now() + kIppPendingTimeout - std::chrono::seconds(5));
    // The one on top is the job of the second address.
    EXPECT_EQ(server.ipp_jobs().pending_count(), kIppPendingJobsPerPeer + 1);
    expire_ipp_jobs(server, std::chrono::steady_clock::now() + kIppPendingTimeout + std::chrono::seconds(1));
    EXPECT_EQ(server.ipp_jobs().pending_count(), 0u);
    const IppReply after = job_op(server, Op::GetJobAttributes, ids[0]);
    EXPECT_EQ(job_state_of(after), static_cast<std::int32_t>(ipp::JobState::Aborted));
    // Sent from the creating address, so the refusal is due to the aborted job and not to who is
    // asking.
    EXPECT_EQ(job_op(server, Op::SendDocument, ids[0], {ipp_boolean("last-document", true)}, "late", L"192.0.2.1").status(),
              Status::NotPossible);
    EXPECT_TRUE(server.caps_spool.printed().empty());
}

TEST(IppServer, CancelRules) {
    IppContext server;
    // Makes a waiting job for the given address and user and returns its id.
    auto create = [&](const std::wstring& peer, const std::string& user = "alice") {
        return job_id_of(ipp_serve(server, ipp_request(Op::CreateJob, {}, {}, kIppPrinterUri, user), {}, peer));
    };
    const std::int32_t theirs = create(L"192.0.2.1");
    // Both requests come as alice, so the same user name from another address is not enough to
    // cancel.
    EXPECT_EQ(job_op(server, Op::CancelJob, theirs, {}, {}, L"192.0.2.7").status(), Status::NotAuthorized);
    // Nor may another address close it; it still waits for its document.
    EXPECT_EQ(job_op(server, Op::CloseJob, theirs, {}, {}, L"192.0.2.7").status(), Status::NotAuthorized);
    EXPECT_EQ(server.ipp_jobs().pending_count(), 1u);
    EXPECT_EQ(job_op(server, Op::CancelJob, theirs, {}, {}, L"192.0.2.1").status(), Status::Ok);
    EXPECT_EQ(job_state_of(job_op(server, Op::GetJobAttributes, theirs)), static_cast<std::int32_t>(ipp::JobState::Canceled));
    EXPECT_EQ(server.ipp_jobs().pending_count(), 0u);

    // This machine may cancel any job; by job-uri too.
    const std::int32_t other = create(L"192.0.2.1");
    // The request below has no printer-uri, so the printer and the job have to be read from this
    // URI alone.
    const std::string uri = kIppPrinterUri + "/" + std::to_string(other);
    EXPECT_EQ(ipp_serve(server, ipp_request(Op::CancelJob, {ipp::Attribute("job-uri", ipp::Value::string(Tag::Uri, uri))}, {}, ""))
                  .status(),
              Status::Ok);

    // Cancel-My-Jobs: only the asking user's jobs from the asking address.
    const std::int32_t mine = create(L"192.0.2.3", "bob");
    const std::int32_t someone = create(L"192.0.2.3", "carol");
    EXPECT_EQ(ipp_serve(server, ipp_request(Op::CancelMyJobs, {}, {}, kIppPrinterUri, "bob"), {}, L"192.0.2.3").status(),
              Status::Ok);
    EXPECT_EQ(job_state_of(job_op(server, Op::GetJobAttributes, mine)), static_cast<std::int32_t>(ipp::JobState::Canceled));
    EXPECT_EQ(job_state_of(job_op(server, Op::GetJobAttributes, someone)), static_cast<std::int32_t>(ipp::JobState::Pending));
}

TEST(IppServer, GetJobsFiltersWhichJobsMineAndLimit) {
    IppContext server;
    // Print-Job ends at once and Create-Job waits for a document, which gives one finished job of
    // alice and one open job of bob.
    const std::int32_t done =
        job_id_of(ipp_serve(server, ipp_request(Op::PrintJob, {}, {}, kIppPrinterUri, "alice"), "doc"));
    const std::int32_t waiting = job_id_of(ipp_serve(server, ipp_request(Op::CreateJob, {}, {}, kIppPrinterUri, "bob")));
    // Returns the ids in the order of the answer, which has one job group per job; no jobs gives
    // an empty list.
    auto ids = [&](std::vector<ipp::Attribute> operation, const std::string& user = "alice") {
        const IppReply r = ipp_serve(server, ipp_request(Op::GetJobs, std::move(operation), {}, kIppPrinterUri, user));
        EXPECT_EQ(r.status(), Status::Ok);
        std::vector<std::int32_t> out;
        for (const auto& g : r.message.groups)
            if (g.tag == Tag::JobGroup) {
                out.push_back(g.find("job-id")->values[0].a);
                // By default only job-id and job-uri.
                EXPECT_EQ(g.attributes.size(), 2u);
            }
        return out;
    };
    // Without which-jobs the jobs that have not ended are listed, whoever they belong to: alice
    // asks and gets bob's.
    EXPECT_EQ(ids({}), std::vector<std::int32_t>{waiting});
    EXPECT_EQ(ids({ipp_keyword("which-jobs", "completed")}), std::vector<std::int32_t>{done});
    // The filters add up: the finished job is alice's, so bob has none.
    EXPECT_EQ(ids({ipp_keyword("which-jobs", "completed"), ipp_boolean("my-jobs", true)}, "bob"), std::vector<std::int32_t>{});
    EXPECT_EQ(ids({ipp_boolean("my-jobs", true)}, "bob"), std::vector<std::int32_t>{waiting});
    // A second open job, so that the limit of 1 has something to leave out.
    ipp_serve(server, ipp_request(Op::CreateJob));
    EXPECT_EQ(ids({ipp_integer("limit", 1)}).size(), 1u);

    // Asks for finished jobs because all three times are then known; done is the one job that
    // qualifies.
    const IppReply all = ipp_serve(server, ipp_request(Op::GetJobs, {ipp_keyword("which-jobs", "completed"),
                                                                     ipp_keyword("requested-attributes", "all")}));
    for (const char* name : {"job-printer-uri", "job-name", "job-originating-user-name", "job-state", "job-state-reasons",
                             "time-at-creation", "time-at-processing", "time-at-completed", "job-printer-up-time"})
        EXPECT_NE(all.find(Tag::JobGroup, name), nullptr) << name;
}

TEST(IppServer, IdentifyPrinterLogsALine) {
    IppContext server;
    const IppReply r = ipp_serve(server, ipp_request(Op::IdentifyPrinter, {ipp::Attribute("message", ipp::Value::string(Tag::Text, "here\r\nI am"))}));
    EXPECT_EQ(r.status(), Status::Ok);
    // The CR and the LF each become a space, hence the two spaces; a client's message must not be
    // able to start a new line in the log.
    EXPECT_TRUE(server.logged(L"IPP identify request for Office Laser from 127.0.0.1: here  I am"));
}

}  // namespace
}  // namespace sg
