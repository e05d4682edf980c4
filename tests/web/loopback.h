// Loopback peers for the web tests: a scripted client that writes segments with pauses,
// and a reader that collects everything until the other end closes.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "platform/net.h"

namespace sg::testing {

// Winsock must be started once per process; harmless elsewhere.
struct NetStartup {
    NetStartup() { net::startup(); }
};
inline void ensure_net() { static NetStartup once; }

struct Segment {
    std::string bytes;
    int pause_ms = 0;  // before this segment
};

// Writes the segments from a thread, then closes its end or keeps it open until
// finish() (so the reader sees a silent, open peer).
class ScriptedPeer {
public:
    ScriptedPeer(net::Socket socket, std::vector<Segment> script, bool close_after)
        : socket_(std::move(socket)) {
        thread_ = std::thread([this, script = std::move(script), close_after] {
            for (const auto& s : script) {
                if (s.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(s.pause_ms));
                socket_.send_all(s.bytes.data(), s.bytes.size());
            }
            if (close_after) socket_.shutdown_send();
        });
    }
    ~ScriptedPeer() { finish(); }
    void finish() {
        if (thread_.joinable()) thread_.join();
        socket_.close();
    }

private:
    net::Socket socket_;
    std::thread thread_;
};

// Everything the peer sends until it closes (or `silence_ms` of silence).
inline std::string read_all(net::Socket& socket, int silence_ms = 5000) {
    socket.set_receive_timeout(silence_ms);
    std::string out;
    char buf[8192];
    for (;;) {
        const net::IoResult r = socket.receive(buf, sizeof buf);
        if (r.status != net::IoStatus::Ok) break;
        out.append(buf, r.bytes);
    }
    return out;
}

inline void make_pair(net::Socket& client, net::Socket& server) {
    ensure_net();
    std::wstring error;
    ASSERT_TRUE(net::loopback_pair(client, server, error)) << wide_to_utf8(error);
}

}  // namespace sg::testing
