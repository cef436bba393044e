#pragma once

// The connections being served, by client address: the caps on how many one client and all
// clients together may hold, and which connection makes room for a new one.

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kelpo::web {

class ConnectionTable;

// One connection's entry in the table. Its thread says when the connection waits for a
// request (and may be closed to make room) and when it serves one (and may not).
class ConnectionSlot {
public:
    // Waiting for a request head, nothing or part of it received.
    void idle() noexcept;
    // A request head has arrived: from now on the connection is not closed to make room.
    // False when it was closed to make room meanwhile: the request is then not served.
    [[nodiscard]] bool busy() noexcept;
    // Closed to make room for a newer connection.
    [[nodiscard]] bool evicted() const noexcept { return since_.load(std::memory_order_acquire) == kEvicted; }
    // The connection ends: its entry goes (this object with it). Called before its descriptor
    // is closed, so the table never shuts down a descriptor that was reused.
    void leave() noexcept;

private:
    friend class ConnectionTable;
    static constexpr std::int64_t kBusy = 0;
    static constexpr std::int64_t kEvicted = -1;

    ConnectionSlot(ConnectionTable& table, int fd, std::string address)
        : table_(table), fd_(fd), address_(std::move(address)) {}

    ConnectionTable& table_;
    const int fd_;
    const std::string address_;
    // When the connection began to wait (steady clock, ns), or kBusy, or kEvicted.
    std::atomic<std::int64_t> since_{kBusy};
};

class ConnectionTable {
public:
    ConnectionTable(std::size_t maxTotal, std::size_t maxPerAddress)
        : maxTotal_(maxTotal), maxPerAddress_(maxPerAddress) {}
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    // Enters a new connection from the peer, waiting for its first request. Nothing when its
    // client address is at its cap: the new connection is then refused, and those the address
    // holds stay (closing one to make room would let one client churn connections, and
    // threads, without end). When the server as a whole is at its cap, the connection of any
    // address that has waited for a request the longest is shut down to make room, so another
    // client is still served; nothing when none waits.
    ConnectionSlot* admit(int fd, const sockaddr_storage& peer);

    // Connections counted against the caps (those shut down to make room no longer count).
    [[nodiscard]] std::size_t size() const;

private:
    friend class ConnectionSlot;
    void leave(ConnectionSlot* slot) noexcept;
    // Shuts down the connection in `among` that has waited the longest; false when none waits.
    bool evictOldestIdle(const std::vector<ConnectionSlot*>& among);

    const std::size_t maxTotal_;
    const std::size_t maxPerAddress_;
    mutable std::mutex mu_;
    std::unordered_map<std::string, std::vector<ConnectionSlot*>> byAddress_;
    std::vector<ConnectionSlot*> all_;
    std::unordered_map<std::string, std::size_t> counted_;  // per address, evicted ones left out
    std::size_t total_ = 0;                                 // all addresses, evicted ones left out
};

// Connections admitted and waiting for their thread, by client address. Starting a thread
// is the accept loop's costly step (under the board's emulator, milliseconds), so when one
// client opens connections in bursts, the others' new connections would wait behind the
// whole burst: threads are started for the addresses in turn instead.
class StartQueue {
public:
    struct Entry {
        int fd;
        ConnectionSlot* slot;
    };

    [[nodiscard]] bool empty() const noexcept { return order_.empty(); }
    // Adds a connection from the client address `key` (clientKey).
    void push(const std::string& key, Entry e);
    // The first waiting connection of the address whose turn it is; the address then goes to
    // the end of the line. Not when empty.
    Entry pop();

private:
    std::unordered_map<std::string, std::deque<Entry>> byKey_;
    std::deque<std::string> order_;
};

// The client's address without its port, as the table keys it: an IPv4-mapped IPv6 address
// is its IPv4 address.
std::string clientKey(const sockaddr_storage& peer);

}  // namespace kelpo::web
