#pragma once

#include <string_view>
#include <utility>

#include "platform/sys/error.hpp"
#include "station/storage/sql.hpp"

namespace kelpo::station::sql {

// A transaction that writes, rolled back unless committed (on every early return).
class Transaction {
public:
    // Begins it, holding the lock named by key (see Connection::beginWrite).
    static sys::Result<Transaction> write(Connection& c, std::string_view key) {
        if (auto st = c.beginWrite(key); !st) return st.error();
        return Transaction(c);
    }
    Transaction(Transaction&& other) noexcept : c_(std::exchange(other.c_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction() {
        if (c_ != nullptr) c_->rollback();
    }

    // Ends it; on failure it is rolled back.
    sys::Status commit() {
        Connection* c = std::exchange(c_, nullptr);
        auto st = c->commit();
        if (!st) c->rollback();
        return st;
    }
    // Ends it without writing.
    void rollback() noexcept {
        if (Connection* c = std::exchange(c_, nullptr)) c->rollback();
    }

private:
    explicit Transaction(Connection& c) : c_(&c) {}
    Connection* c_;
};

// Whether a failure is a conflict with another writer that a fresh run may not meet: a lock
// or serialisation conflict, or a unique key taken a moment earlier.
inline bool retryable(const sys::Error& e) noexcept { return e.code == kRetry || e.code == kUniqueViolation; }

// Runs once, and again while it fails with a conflict, at most tries times in all.
template <class Fn>
auto withRetry(int tries, Fn&& once) -> decltype(once()) {
    auto result = once();
    for (int i = 1; i < tries && !result && retryable(result.error()); ++i) result = once();
    return result;
}

}  // namespace kelpo::station::sql
