/*
 * Reads result cells as whatever type the caller asks for, and lends connections from a bounded
 * pool. Row accessors convert from the cell's stored kind, and reals turn into integers with
 * saturation. acquire waits under the mutex for an idle connection or room to open one. A Lease
 * hands its connection to giveBack when destroyed, which keeps or drops it and wakes one waiter.
 */
#include "station/storage/sql.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace kelpo::station::sql {

std::string_view backendName(Backend b) noexcept { return b == Backend::sqlite ? "sqlite" : "postgresql"; }

namespace {

// A real read as an integer: NaN gives 0 and the rest saturates, since converting a value an
// integer cannot hold is undefined.
std::int64_t wholeOf(double v) noexcept {
    if (std::isnan(v)) return 0;
    // The bounds are ±2^63 as doubles; any value reaching them would overflow the cast, so it
    // saturates instead.
    if (v <= -9.2233720368547758e18) return INT64_MIN;
    if (v >= 9.2233720368547758e18) return INT64_MAX;
    return static_cast<std::int64_t>(v);
}

}  // namespace

std::string Row::text(std::size_t i) const {
    const Cell& c = cells_.at(i);
    switch (c.kind) {
        case Cell::Kind::text:
            return c.text;
        case Cell::Kind::integer:
            return std::to_string(c.integer);
        case Cell::Kind::real: {
            char buf[32];
            const auto res = std::to_chars(buf, buf + sizeof buf, c.real);
            return std::string(buf, res.ptr);
        }
        case Cell::Kind::null:
            break;
    }
    return {};
}

std::int64_t Row::integer(std::size_t i) const {
    const Cell& c = cells_.at(i);
    if (c.kind == Cell::Kind::integer) return c.integer;
    if (c.kind == Cell::Kind::real) return wholeOf(c.real);
    std::int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(c.text.data(), c.text.data() + c.text.size(), v);
    // Text that is not a whole integer goes through real and is truncated, so "2.5" gives 2; text
    // with no number at all, empty or null included, makes real throw.
    if (ec != std::errc() || ptr != c.text.data() + c.text.size()) {
        return wholeOf(real(i));
    }
    return v;
}

double Row::real(std::size_t i) const {
    const Cell& c = cells_.at(i);
    if (c.kind == Cell::Kind::real) return c.real;
    if (c.kind == Cell::Kind::integer) return static_cast<double>(c.integer);
    double v = 0;
    const auto [ptr, ec] = std::from_chars(c.text.data(), c.text.data() + c.text.size(), v);
    if (ec != std::errc()) {
        throw std::runtime_error("not a number in column " + std::to_string(i) + ": " + c.text);
    }
    (void)ptr;
    return v;
}

std::optional<double> Row::optionalReal(std::size_t i) const {
    if (isNull(i)) {
        return std::nullopt;
    }
    return real(i);
}

std::optional<std::string> Row::optionalText(std::size_t i) const {
    if (isNull(i)) {
        return std::nullopt;
    }
    return text(i);
}

Pool::Pool(Backend backend, Opener open, std::size_t max) : backend_(backend), open_(std::move(open)), max_(max) {}

Pool::~Pool() = default;

Pool::Lease::~Lease() {
    if (c_) {
        pool_->giveBack(std::move(c_));
    }
}

sys::Result<Pool::Lease> Pool::acquire() {
    std::unique_lock lock(mu_);
    // openCount_ counts lent and idle connections alike, so this blocks only while all max_ are
    // lent out.
    freed_.wait(lock, [&] { return !idle_.empty() || openCount_ < max_; });
    while (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        if (c->alive()) {
            return Lease(*this, std::move(c));
        }
        --openCount_;
    }
    // The slot is reserved before unlocking, so other threads see it taken while the possibly slow
    // open runs outside the lock.
    ++openCount_;
    lock.unlock();
    auto opened = open_();
    if (!opened) {
        lock.lock();
        // Gives the reserved slot back and wakes one waiter, who may then try opening one itself.
        --openCount_;
        freed_.notify_one();
        return opened.error();
    }
    return Lease(*this, std::move(opened.value()));
}

void Pool::giveBack(std::unique_ptr<Connection> c) {
    std::lock_guard lock(mu_);
    if (c->healthy()) {
        idle_.push_back(std::move(c));
    } else {
        --openCount_;
        c.reset();
    }
    freed_.notify_one();
}

}  // namespace kelpo::station::sql
