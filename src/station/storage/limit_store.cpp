/*
 * Keeps versioned limit sets and finalize overrides in SQL tables, and each method takes its own
 * pooled connection. The read methods map rows with setsOf, so their SELECT lists must give name,
 * version, limits and created_at in that order. Each write opens a write transaction keyed by the
 * set's name or the record's id, writes its row and the audit entry on that same connection, and
 * commits last, so both are kept or neither is. add runs inside a retry loop so that a conflicting
 * writer of the same set leads to another attempt.
 */
#include "station/storage/limit_store.hpp"

#include "station/storage/transaction.hpp"

namespace kelpo::station {
namespace {

// Conflicting writers of one set take turns; a run that still meets one is tried again.
constexpr int kAddTries = 5;

// Column positions are fixed here, and every query feeding it must select name, version, limits,
// created_at.
std::vector<LimitSet> setsOf(const sql::Rows& rows) {
    std::vector<LimitSet> out;
    out.reserve(rows.size());
    for (const sql::Row& r : rows) out.push_back({r.text(0), r.integer(1), r.text(2), r.text(3)});
    return out;
}

}  // namespace

sys::Result<std::vector<LimitSet>> LimitStore::newest() {
    auto c = pool_.acquire();
    if (!c) return c.error();
    // The subquery finds each name's highest version, and the join keeps only that row, giving one
    // row per name.
    auto rows = (*c)->query(
        "SELECT l.name, l.version, l.limits, l.created_at FROM limit_sets l"
        " JOIN (SELECT name, MAX(version) AS newest FROM limit_sets GROUP BY name) m"
        " ON l.name = m.name AND l.version = m.newest ORDER BY l.name",
        {});
    if (!rows) return rows.error();
    return setsOf(rows.value());
}

sys::Result<std::vector<LimitSet>> LimitStore::versions(const std::string& name) {
    auto c = pool_.acquire();
    if (!c) return c.error();
    auto rows = (*c)->query(
        "SELECT name, version, limits, created_at FROM limit_sets WHERE name = $1 ORDER BY version DESC", {name});
    if (!rows) return rows.error();
    return setsOf(rows.value());
}

sys::Result<std::optional<LimitSet>> LimitStore::find(const std::string& name, std::optional<std::int64_t> version) {
    auto c = pool_.acquire();
    if (!c) return c.error();
    // Without a version, sorting descending and taking one row yields the newest. An unknown name
    // or version gives no rows and an empty optional.
    auto rows =
        version
            ? (*c)->query("SELECT name, version, limits, created_at FROM limit_sets WHERE name = $1 AND version = $2",
                          {name, *version})
            : (*c)->query(
                  "SELECT name, version, limits, created_at FROM limit_sets WHERE name = $1"
                  " ORDER BY version DESC LIMIT 1",
                  {name});
    if (!rows) return rows.error();
    if (rows->empty()) return std::optional<LimitSet>();
    return std::optional<LimitSet>(setsOf(rows.value()).front());
}

sys::Result<std::int64_t> LimitStore::add(const std::string& name, const std::string& limits,
                                          const std::string& createdAt, const AuditEntry& audit) {
    auto c = pool_.acquire();
    if (!c) return c.error();
    sql::Connection& conn = **c;
    // The lambda opens its own transaction, so each attempt reads the highest version afresh
    // instead of reusing a number another writer has since taken.
    return sql::withRetry(kAddTries, [&]() -> sys::Result<std::int64_t> {
        auto tx = sql::Transaction::write(conn, "limit-set:" + name);
        if (!tx) return tx.error();
        // COALESCE makes the first version of a new name 1. If versions 1 to 3 exist, the next is
        // 4.
        auto next = conn.query("SELECT COALESCE(MAX(version), 0) + 1 FROM limit_sets WHERE name = $1", {name});
        if (!next) return next.error();
        const std::int64_t version = next->front().integer(0);
        auto inserted = conn.query("INSERT INTO limit_sets (name, version, limits, created_at) VALUES ($1, $2, $3, $4)",
                                   {name, version, limits, createdAt});
        if (!inserted) return inserted.error();
        // Copies the caller's entry so that it stays untouched. Subject and detail are
        // overwritten: for version 4 the detail is {"version":4}.
        AuditEntry entry = audit;
        entry.subject = name;
        entry.detail = "{\"version\":" + std::to_string(version) + "}";
        if (auto st = insertAudit(conn, entry); !st) return st.error();
        // Commit comes after the audit insert, so a failed audit write leaves no new version
        // committed.
        if (auto st = tx->commit(); !st) return st.error();
        return version;
    });
}

sys::Result<std::optional<Override>> LimitStore::addOverride(const std::string& recordId, const std::string& reason,
                                                             const std::string& createdAt,
                                                             const std::optional<std::string>& supervisor,
                                                             const AuditEntry& audit) {
    auto c = pool_.acquire();
    if (!c) return c.error();
    // Locks per record, so two overrides of one record take turns.
    auto tx = sql::Transaction::write(**c, "override:" + recordId);
    if (!tx) return tx.error();
    auto rec = (*c)->query("SELECT serial FROM records WHERE id = $1", {recordId});
    if (!rec) return rec.error();
    // An unknown record id returns an empty optional before anything is inserted or committed.
    if (rec->empty()) return std::optional<Override>();
    auto inserted = (*c)->query(
        "INSERT INTO finalize_overrides (record_id, reason, created_at, supervisor) VALUES ($1, $2, $3, $4)",
        {recordId, reason, createdAt, supervisor ? sql::Param(*supervisor) : sql::Param(nullptr)});
    if (!inserted) return inserted.error();
    if (auto st = insertAudit(**c, audit); !st) return st.error();
    if (auto st = tx->commit(); !st) return st.error();
    // The serial comes from the records lookup made in this same transaction.
    return std::optional<Override>(Override{recordId, rec->front().text(0), reason, createdAt, supervisor});
}

sys::Result<std::vector<Override>> LimitStore::overrides(const std::string& recordId) {
    auto c = pool_.acquire();
    if (!c) return c.error();
    // The join supplies each override's record serial, and seq keeps insertion order, oldest
    // first.
    auto rows = (*c)->query(
        "SELECT o.record_id, r.serial, o.reason, o.created_at, o.supervisor FROM finalize_overrides o"
        " JOIN records r ON r.id = o.record_id WHERE o.record_id = $1 ORDER BY o.seq",
        {recordId});
    if (!rows) return rows.error();
    std::vector<Override> out;
    out.reserve(rows->size());
    for (const sql::Row& r : rows.value()) {
        // The supervisor column may be NULL, hence the optional read.
        out.push_back({r.text(0), r.text(1), r.text(2), r.text(3), r.optionalText(4)});
    }
    return out;
}

}  // namespace kelpo::station
