/*
 * Stores what a page reports doing with a unit, together with its audit entry, in one write
 * transaction. Reports are keyed by their id, and a second report of a known id writes nothing.
 * Concurrent reports of one id are run again until they find the stored row.
 */
#include "station/storage/unit_action_store.hpp"

#include "station/storage/transaction.hpp"

namespace kelpo::station {
namespace {

// Two reports of one id at once: the second meets the first's key and, run again, finds it.
constexpr int kAddTries = 3;

}  // namespace

// Every try uses the one leased connection. The lock key makes reports of the same id take turns.
// Because the audit entry is committed in the same transaction, an action is never stored without
// its entry. A known id returns false, and the transaction's destructor rolls back the empty
// write.
sys::Result<bool> UnitActionStore::add(const UnitAction& a, const AuditEntry& audit) {
    auto c = pool_.acquire();
    if (!c) return c.error();
    sql::Connection& conn = **c;
    return sql::withRetry(kAddTries, [&]() -> sys::Result<bool> {
        auto tx = sql::Transaction::write(conn, "unit-action:" + a.id);
        if (!tx) return tx.error();
        auto known = conn.query("SELECT 1 FROM unit_actions WHERE id = $1", {a.id});
        if (!known) return known.error();
        if (!known->empty()) return false;
        auto inserted = conn.query(
            "INSERT INTO unit_actions (id, kind, record_id, serial, actor, detail, at, at_us)"
            " VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
            {a.id, a.kind, a.recordId, a.serial, a.actor, a.detail, a.at, std::int64_t{a.atUs}});
        if (!inserted) return inserted.error();
        if (auto st = insertAudit(conn, audit); !st) return st.error();
        if (auto st = tx->commit(); !st) return st.error();
        return true;
    });
}

}  // namespace kelpo::station
