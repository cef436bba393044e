/*
 * Stores and reads the audit trail through the SQL layer. whereOf turns an AuditFilter into a
 * WHERE clause and pushes each filter value into the shared parameter list just before naming it
 * as $n, so the numbers always match the list. list runs the count with those parameters, then
 * appends limit and offset for the page query. insertAudit writes on a connection the caller
 * already holds, while add takes one from the pool for a lone entry.
 */
#include "station/storage/audit_store.hpp"

namespace kelpo::station {
namespace {

// The WHERE clause of a filter, its parameters numbered from 1.
std::string whereOf(const AuditFilter& f, sql::Params& params) {
    std::string where;
    // After its value is pushed: the clause naming it.
    const auto clause = [&](const char* column, const char* op) {
        where += (where.empty() ? " WHERE " : " AND ") + std::string(column) + " " + op + " $" +
                 std::to_string(params.size());
    };
    // Column names are fixed literals, and only the values travel as parameters.
    for (const auto& [column, value] :
         {std::pair{"actor", &f.actor}, std::pair{"action", &f.action}, std::pair{"subject", &f.subject}}) {
        if (*value) {
            params.emplace_back(std::in_place_type<std::string>, **value);
            clause(column, "=");
        }
    }
    if (f.from) {
        params.emplace_back(std::in_place_type<std::int64_t>, *f.from);
        clause("at_us", ">=");
    }
    if (f.to) {
        params.emplace_back(std::in_place_type<std::int64_t>, *f.to);
        clause("at_us", "<");
    }
    return where;
}

}  // namespace

sys::Status insertAudit(sql::Connection& c, const AuditEntry& e) {
    auto inserted = c.query(
        "INSERT INTO audit (at, at_us, actor, action, subject, detail, address) VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {e.at, std::int64_t{e.atUs}, e.actor, e.action, e.subject, e.detail, e.address});
    if (!inserted) return inserted.error();
    return {};
}

sys::Status AuditStore::add(const AuditEntry& e) {
    auto c = pool_.acquire();
    if (!c) return c.error();
    return insertAudit(**c, e);
}

sys::Result<std::pair<std::vector<AuditEntry>, std::int64_t>> AuditStore::list(const AuditFilter& f) {
    auto c = pool_.acquire();
    if (!c) return c.error();
    sql::Params params;
    const std::string where = whereOf(f, params);
    // The count runs before limit and offset are pushed, so it counts the whole selection rather
    // than one page.
    auto total = (*c)->query("SELECT COUNT(*) FROM audit" + where, params);
    if (!total) return total.error();
    params.push_back(f.limit);
    params.push_back(f.offset);
    // Limit and offset are the last two parameters: with two filter values that gives LIMIT $3
    // OFFSET $4. seq orders entries that share a microsecond.
    auto rows = (*c)->query("SELECT seq, at, at_us, actor, action, subject, detail, address FROM audit" + where +
                                " ORDER BY at_us, seq LIMIT $" + std::to_string(params.size() - 1) + " OFFSET $" +
                                std::to_string(params.size()),
                            params);
    if (!rows) return rows.error();
    std::vector<AuditEntry> out;
    out.reserve(rows->size());
    for (const sql::Row& r : rows.value()) {
        out.push_back({r.integer(0), r.text(1), r.integer(2), r.text(3), r.text(4), r.text(5), r.text(6), r.text(7)});
    }
    // COUNT(*) always gives exactly one row.
    return std::pair{std::move(out), total->front().integer(0)};
}

}  // namespace kelpo::station
