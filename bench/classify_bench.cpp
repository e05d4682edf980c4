// Classification of a worst-case 256 MiB raw job against receiving the same bytes over
// loopback TCP. The raw intake does both for every job, so classification must stay a
// small fraction of the receive time (target: at most 0.25).
//
// Bench code, not product code: plain POSIX sockets, Linux only, loopback only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "formats/payload.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kJobSize = std::size_t{256} << 20;  // the raw intake's job limit
constexpr std::size_t kRecvChunk = 8192;
constexpr int kRounds = 5;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void fill_random(std::vector<char>& buf, std::uint64_t seed) {
    std::uint64_t x = seed;
    std::size_t i = 0;
    for (; i + 8 <= buf.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::memcpy(buf.data() + i, &x, 8);
    }
    for (; i < buf.size(); ++i) buf[i] = static_cast<char>(x >> (i % 8));
}

void zip_header(std::vector<char>& buf) {
    std::memcpy(buf.data(), "PK\x03\x04", 4);
}

// Every case starts like a ZIP and lacks at least one XPS part name, so the XPS check
// has to read all 256 MiB (once: the intake shares the answer with the label and XPS submission).
struct Case {
    const char* name;
    bool target;  // the plain worst case the 0.25 target is about; else a crafted stress input
    void (*build)(std::vector<char>&);
};

const Case kCases[] = {
    {"zip, random (compressed) data, no part names", true,
     [](std::vector<char>& b) {
         fill_random(b, 0x9E3779B97F4A7C15ull);
         zip_header(b);
     }},
    {"zip, [Content_Types].xml first, no fdseq", true,
     [](std::vector<char>& b) {
         fill_random(b, 0xD1B54A32D192ED03ull);
         zip_header(b);
         std::memcpy(b.data() + 30, "[Content_Types].xml", 19);
     }},
    {"zip, zeros (stored data)", true,
     [](std::vector<char>& b) {
         std::memset(b.data(), 0, b.size());
         zip_header(b);
     }},
    {"zip, near misses of both names throughout", false,
     [](std::vector<char>& b) {
         // First and last byte of each name match at every repetition, the full compare fails.
         const std::string_view pattern = "[Content_Types].xMlFixedDocumentSequence.fdsEq";
         for (std::size_t i = 0; i < b.size(); ++i) b[i] = pattern[i % pattern.size()];
         zip_header(b);
     }},
};

// What the raw intake and automatic mode call for one job, each call timed on its own.
struct Timing {
    double describe, xps, language, classify;
    double total() const { return describe + xps + language + classify; }
};

Timing classify_once(std::string_view job, unsigned& sink) {
    Timing t{};
    // The intake searches the whole buffer once and hands the answer to the label and
    // to XPS submission.
    auto start = Clock::now();
    const bool xps = sg::looks_like_xps(job);
    t.xps = ms_since(start);
    start = Clock::now();
    const std::string label = sg::describe_payload(job, xps);
    t.describe = ms_since(start);
    start = Clock::now();
    const bool language = sg::is_printer_language(job);
    t.language = ms_since(start);
    start = Clock::now();
    const sg::PayloadKind kind = sg::classify_payload(job);
    t.classify = ms_since(start);
    sink += static_cast<unsigned>(label.size()) + xps + language + static_cast<unsigned>(kind);
    return t;
}

int fail(const char* what) {
    std::perror(what);
    return -1;
}

// Sends `job` from a thread to a receiver in this process over 127.0.0.1 and receives it
// in 8192-byte chunks into a buffer of the job's size. Returns milliseconds, or < 0.
double receive_once(const std::vector<char>& job, std::vector<char>& into) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) return fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(listener, 1) != 0) {
        ::close(listener);
        return fail("bind/listen");
    }

    std::thread sender([&job, addr] {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) return;
        if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            std::size_t sent = 0;
            while (sent < job.size()) {
                const ssize_t n = ::send(s, job.data() + sent, std::min<std::size_t>(job.size() - sent, 1 << 20), 0);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
        }
        ::close(s);
    });

    const auto start = Clock::now();
    const int conn = ::accept(listener, nullptr, nullptr);
    std::size_t got = 0;
    if (conn >= 0) {
        for (;;) {
            const std::size_t room = std::min(kRecvChunk, into.size() - got);
            if (room == 0) break;
            const ssize_t n = ::recv(conn, into.data() + got, room, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    }
    const double ms = ms_since(start);
    sender.join();
    if (conn >= 0) ::close(conn);
    ::close(listener);
    if (got != job.size()) {
        std::fprintf(stderr, "received %zu of %zu bytes\n", got, job.size());
        return -1;
    }
    return ms;
}

}  // namespace

int main() {
    std::vector<char> job(kJobSize);
    std::vector<char> received(kJobSize);

    std::printf("job size %zu bytes (256 MiB); loopback TCP on 127.0.0.1, %zu-byte recv; median of %d rounds,\n"
                "each round receives the job and classifies the received buffer, as the raw intake does\n\n",
                kJobSize, kRecvChunk, kRounds);
    std::printf("%-46s %8s %9s %9s %9s %8s %7s\n", "payload (ms)", "receive", "describe", "xps-check",
                "lang+kind", "classify", "ratio");

    unsigned sink = 0;
    bool all_within = true;
    for (const Case& c : kCases) {
        c.build(job);
        if (sg::looks_like_xps(std::string_view(job.data(), job.size()))) {
            std::fprintf(stderr, "case \"%s\" is an XPS package; the scan would stop early\n", c.name);
            return 1;
        }
        std::vector<double> receive, describe, xps, cheap, total, ratio;
        for (int r = 0; r < kRounds; ++r) {
            const double rx = receive_once(job, received);
            if (rx < 0) return 1;
            const Timing t = classify_once(std::string_view(received.data(), received.size()), sink);
            receive.push_back(rx);
            describe.push_back(t.describe);
            xps.push_back(t.xps);
            cheap.push_back(t.language + t.classify);
            total.push_back(t.total());
            ratio.push_back(t.total() / rx);
        }
        if (std::memcmp(job.data(), received.data(), kJobSize) != 0) {
            std::fprintf(stderr, "received bytes differ from sent bytes\n");
            return 1;
        }
        const double r = median(ratio);
        if (c.target) all_within = all_within && r <= 0.25;
        std::printf("%-46s %8.1f %9.1f %9.1f %9.3f %8.1f %7.3f%s\n", c.name, median(receive), median(describe),
                    median(xps), median(cheap), median(total), r, c.target ? "" : "  (stress input, no target)");
    }
    std::printf("\ntarget: classification <= 0.25 x receive -> %s   (sink %u)\n", all_within ? "met" : "NOT met", sink);
    return 0;
}
