#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/sys/error.hpp"

// The narrow database seam of the station server: statements with bound parameters over
// SQLite or PostgreSQL. Statements are written with numbered placeholders ($1, $2, ...),
// which both backends accept once the SQLite side maps them to ?1, ?2, ...
namespace kelpo::station::sql {

enum class Backend {
    sqlite,
    postgresql
};

std::string_view backendName(Backend b) noexcept;

// A bound parameter. Values are never spliced into statement text.
using Param = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using Params = std::vector<Param>;

// Error codes a caller can act on; anything else carries 0.
inline constexpr int kUniqueViolation = 17;  // EEXIST: a unique key refused the row
inline constexpr int kRetry = 11;            // EAGAIN: a lock or serialisation conflict; run again

// One cell of a result: what the backend gave. SQLite gives its own types; PostgreSQL
// gives text, read as a number when asked for one.
struct Cell {
    enum class Kind {
        null,
        integer,
        real,
        text
    };
    Kind kind = Kind::null;
    std::int64_t integer = 0;
    double real = 0;
    std::string text;
};

class Row {
public:
    explicit Row(std::vector<Cell> cells) : cells_(std::move(cells)) {}
    [[nodiscard]] bool isNull(std::size_t i) const { return cells_.at(i).kind == Cell::Kind::null; }
    [[nodiscard]] std::string text(std::size_t i) const;
    [[nodiscard]] std::int64_t integer(std::size_t i) const;
    [[nodiscard]] double real(std::size_t i) const;
    [[nodiscard]] std::optional<double> optionalReal(std::size_t i) const;
    [[nodiscard]] std::optional<std::string> optionalText(std::size_t i) const;
    [[nodiscard]] std::size_t size() const noexcept { return cells_.size(); }

private:
    std::vector<Cell> cells_;
};
using Rows = std::vector<Row>;

class Connection {
public:
    virtual ~Connection() = default;
    [[nodiscard]] virtual Backend backend() const noexcept = 0;
    // Runs one statement and gives its rows (none for statements without a result).
    virtual sys::Result<Rows> query(std::string_view statement, const Params& params) = 0;
    // Runs one statement and hands its rows to `row` one at a time as the backend gives them,
    // never holding them all; `row` returning false stops the statement early.
    virtual sys::Status each(std::string_view statement, const Params& params,
                             const std::function<bool(Row&&)>& row) = 0;
    // Runs statements without parameters (schema changes); several may be given at once.
    virtual sys::Status script(std::string_view statements) = 0;
    // Begins a transaction that writes, holding the lock named by key until it ends: the
    // whole database on SQLite, that key alone on PostgreSQL.
    virtual sys::Status beginWrite(std::string_view key) = 0;
    virtual sys::Status begin() = 0;
    // Begins a transaction that only reads, every statement in it seeing the same records.
    virtual sys::Status beginRead() = 0;
    // The same for one long scan over many rows (an export): the connection keeps as little
    // of what it read as it can until the transaction ends.
    virtual sys::Status beginScan() { return beginRead(); }
    virtual sys::Status commit() = 0;
    // Never fails from the caller's view: a connection that cannot roll back is dropped.
    virtual void rollback() noexcept = 0;
    // False once the connection is broken; the pool then drops it.
    [[nodiscard]] virtual bool healthy() const noexcept = 0;
    // Looks at the connection before it is lent again: false when the server has closed it
    // meanwhile (a restarted PostgreSQL), so no request fails on a dead connection.
    [[nodiscard]] virtual bool alive() noexcept { return healthy(); }
};

using Opener = std::function<sys::Result<std::unique_ptr<Connection>>()>;

// A bounded set of connections, opened on demand. Each request thread borrows one for the
// span of its work.
class Pool {
public:
    Pool(Backend backend, Opener open, std::size_t max);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    class Lease {
    public:
        Lease(Pool& pool, std::unique_ptr<Connection> c) : pool_(&pool), c_(std::move(c)) {}
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();
        Connection* operator->() const noexcept { return c_.get(); }
        Connection& operator*() const noexcept { return *c_; }

    private:
        Pool* pool_;
        std::unique_ptr<Connection> c_;
    };

    sys::Result<Lease> acquire();
    [[nodiscard]] Backend backend() const noexcept { return backend_; }

private:
    void giveBack(std::unique_ptr<Connection> c);

    Backend backend_;
    Opener open_;
    std::size_t max_;
    std::mutex mu_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t openCount_ = 0;
};

}  // namespace kelpo::station::sql
