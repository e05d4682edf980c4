// One wait on many listening sockets at once (epoll on Linux, WSAPoll on Windows), so that
// a single thread can accept for every listener of the server.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/net.h"

namespace sg::net {

class Poller {
public:
    Poller();
    ~Poller();
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;

    // False when the system gave no poller (then add and wait fail).
    bool valid() const;
    // Watches a listening socket for queued connections; `key` is what wait reports for it.
    // add, remove and wake may be called from any thread, also while another one waits; a
    // wait already under way may still report a socket just removed, so the socket must
    // stay open until that wait has returned.
    bool add(Socket& listener, std::uint64_t key);
    void remove(Socket& listener);
    // Waits at most `timeout_ms` (negative: without limit) until a watched socket is ready or
    // wake() is called, and puts the keys of the ready sockets in `ready` (empty after a
    // wake or the time-out). False when the wait itself failed.
    bool wait(int timeout_ms, std::vector<std::uint64_t>& ready);
    // Ends the current or the next wait.
    void wake();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

enum class AcceptStatus { Accepted, None, Failed };

// One accept that does not wait (listeners are non-blocking): None when no connection is
// queued (one reset while queued counts as none), Failed when the listener is closed,
// interrupted or the system refused (out of descriptors or memory). The client is blocking.
AcceptStatus accept_now(Socket& listener, Socket& client);

}  // namespace sg::net
