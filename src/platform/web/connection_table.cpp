/*
 * Tracks live connections per client address and in total, refusing a new one once its address is
 * at the per-address cap and, when the total cap is reached, evicting the longest-idle connection
 * to make room. Each slot's since_ holds the time it went idle, a busy mark or an evicted mark,
 * and is changed only by compare-exchange, so connection threads can flip it without taking the
 * table lock. admit and leave hold mu_ while keeping byAddress_, counted_, all_ and total_ in
 * step, and leave also frees the slot. StartQueue hands out entries round-robin across keys.
 */
#include "platform/web/connection_table.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace kelpo::web {
namespace {

std::int64_t steadyNow() noexcept {
    // Never 0 or negative, which mark busy and evicted slots.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    return std::max<std::int64_t>(ns, 1);
}

// Moves the last pointer into the found place and pops, so the order of v is not kept; a pointer
// that is not present is ignored.
void removeFrom(std::vector<ConnectionSlot*>& v, ConnectionSlot* slot) noexcept {
    const auto it = std::find(v.begin(), v.end(), slot);
    if (it != v.end()) {
        *it = v.back();
        v.pop_back();
    }
}

}  // namespace

// The key is the raw address bytes without the port, and an IPv4-mapped IPv6 address gives the
// same four bytes as plain IPv4, so both count against one client. Other families all share the
// empty key.
std::string clientKey(const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
        return {reinterpret_cast<const char*>(&a->sin_addr), sizeof a->sin_addr};
    }
    if (peer.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            return {reinterpret_cast<const char*>(&a->sin6_addr.s6_addr[12]), 4};
        }
        return {reinterpret_cast<const char*>(&a->sin6_addr), sizeof a->sin6_addr};
    }
    return {};
}

// The loop retries when since_ changed under it, and it stops without writing once an eviction has
// won.
void ConnectionSlot::idle() noexcept {
    std::int64_t was = since_.load(std::memory_order_acquire);
    // An evicted slot stays evicted.
    while (was != kEvicted && !since_.compare_exchange_weak(was, steadyNow(), std::memory_order_acq_rel)) {}
}

// A false result tells the caller its connection was evicted and must not be served.
bool ConnectionSlot::busy() noexcept {
    std::int64_t was = since_.load(std::memory_order_acquire);
    while (was != kEvicted) {
        if (since_.compare_exchange_weak(was, kBusy, std::memory_order_acq_rel)) {
            return true;
        }
    }
    return false;
}

ConnectionSlot* ConnectionTable::admit(int fd, const sockaddr_storage& peer) {
    std::string key = clientKey(peer);
    const std::lock_guard lock(mu_);
    auto& same = byAddress_[key];
    std::size_t& counted = counted_[key];
    // The per-address cap is checked first, so with counted at the cap the request is refused
    // without evicting anyone.
    if (counted >= maxPerAddress_ || (total_ >= maxTotal_ && !evictOldestIdle(all_))) {
        // operator[] created these entries, so they are dropped when no slot uses the key.
        if (same.empty()) {
            byAddress_.erase(key);
            counted_.erase(key);
        }
        return nullptr;
    }
    auto* slot = new ConnectionSlot(*this, fd, std::move(key));  // NOLINT(cppcoreguidelines-owning-memory)
    slot->since_.store(steadyNow(), std::memory_order_release);
    same.push_back(slot);
    all_.push_back(slot);
    ++counted;
    ++total_;
    return slot;
}

bool ConnectionTable::evictOldestIdle(const std::vector<ConnectionSlot*>& among) {
    // The slot may turn busy between the scan and the claim: then the next oldest is tried.
    for (;;) {
        ConnectionSlot* oldest = nullptr;
        std::int64_t oldestSince = 0;
        for (ConnectionSlot* s : among) {
            const std::int64_t since = s->since_.load(std::memory_order_acquire);
            // Busy and evicted marks are not positive, so only idle slots compete, and the
            // smallest time is the longest idle.
            if (since > 0 && (oldest == nullptr || since < oldestSince)) {
                oldest = s;
                oldestSince = since;
            }
        }
        if (oldest == nullptr) {
            return false;
        }
        // The swap succeeds only if since_ still holds the scanned time; a slot that turned busy
        // or idled again fails, and the scan is repeated.
        if (oldest->since_.compare_exchange_strong(oldestSince, ConnectionSlot::kEvicted, std::memory_order_acq_rel)) {
            // Wakes its thread, which closes the connection without answering. The descriptor
            // is still open: it is closed only after leave(), which waits for this lock.
            ::shutdown(oldest->fd_, SHUT_RDWR);
            // The evicted slot stays listed until leave(), which skips these decrements because
            // evicted() is then true.
            --counted_[oldest->address_];
            --total_;
            return true;
        }
    }
}

void ConnectionSlot::leave() noexcept { table_.leave(this); }

void ConnectionTable::leave(ConnectionSlot* slot) noexcept {
    {
        const std::lock_guard lock(mu_);
        if (!slot->evicted()) {
            --counted_[slot->address_];
            --total_;
        }
        const auto it = byAddress_.find(slot->address_);
        if (it != byAddress_.end()) {
            removeFrom(it->second, slot);
            if (it->second.empty()) {
                byAddress_.erase(it);
                counted_.erase(slot->address_);
            }
        }
        removeFrom(all_, slot);
    }
    // Deleted after the lock is released, once no list refers to it.
    delete slot;  // NOLINT(cppcoreguidelines-owning-memory)
}

void StartQueue::push(const std::string& key, Entry e) {
    auto& q = byKey_[key];
    // A key joins order_ only when its queue goes from empty to non-empty.
    if (q.empty()) {
        order_.push_back(key);
    }
    q.push_back(e);
}

// Needs a non-empty queue. A key with entries left moves to the back, so with two entries under A
// and one under B the pops give A, B, A.
StartQueue::Entry StartQueue::pop() {
    const auto it = byKey_.find(order_.front());
    const Entry e = it->second.front();
    it->second.pop_front();
    if (it->second.empty()) {
        byKey_.erase(it);
        order_.pop_front();
    } else {
        order_.push_back(std::move(order_.front()));
        order_.pop_front();
    }
    return e;
}

std::size_t ConnectionTable::size() const {
    const std::lock_guard lock(mu_);
    return total_;
}

}  // namespace kelpo::web
