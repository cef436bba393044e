#include "station/storage/store.hpp"

#include "station/storage/schema.hpp"

namespace kelpo::station {
namespace {

// "$n". Built by appending: GCC 12 warns falsely (-Wrestrict) on a one-letter literal plus
// std::to_string in optimised builds.
std::string placeholder(std::size_t n) {
    std::string s = "$";
    s += std::to_string(n);
    return s;
}

// A WHERE clause over records (alias r) with its parameters, numbered from 1.
struct Where {
    std::string text;
    sql::Params params;

    void add(const std::string& condition, sql::Param value) {
        params.push_back(std::move(value));
        text += text.empty() ? " WHERE " : " AND ";
        std::string c = condition;
        const auto at = c.find('?');
        c.replace(at, 1, placeholder(params.size()));
        text += c;
    }
    [[nodiscard]] std::string next() const { return placeholder(params.size() + 1); }
};

Where whereOf(const Filter& f) {
    Where w;
    if (f.serial) w.add("r.serial = ?", *f.serial);
    if (f.verdict) w.add("r.verdict = ?", *f.verdict);
    if (f.workOrder) w.add("r.work_order = ?", *f.workOrder);
    if (f.from) w.add("r.started_us >= ?", *f.from);
    if (f.to) w.add("r.started_us < ?", *f.to);
    return w;
}

Where periodOf(std::optional<Micros> from, std::optional<Micros> to) {
    Filter f;
    f.from = from;
    f.to = to;
    return whereOf(f);
}

sql::Param optionalParam(const std::optional<double>& v) { return v ? sql::Param(*v) : sql::Param(nullptr); }
sql::Param optionalParam(const std::optional<std::string>& v) { return v ? sql::Param(*v) : sql::Param(nullptr); }
sql::Param optionalParam(const std::optional<std::int64_t>& v) { return v ? sql::Param(*v) : sql::Param(nullptr); }

constexpr int kPutTries = 5;

}  // namespace

sys::Result<int> Store::migrate() {
    auto c = pool_->acquire();
    if (!c) return c.error();
    return station::migrate(**c);
}

sys::Result<int> Store::schemaVersion() {
    auto c = pool_->acquire();
    if (!c) return c.error();
    auto rows = (*c)->query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations", {});
    if (!rows) return rows.error();
    return static_cast<int>(rows->front().integer(0));
}

sys::Result<Stored> Store::putOnce(sql::Connection& c, const Record& r) {
    // The lock is the serial's: two stations storing the same unit at once take turns, so
    // attempt numbers stay consecutive; other units go on side by side (PostgreSQL).
    if (auto st = c.beginWrite("serial:" + r.serial); !st) {
        return st.error();
    }
    auto fail = [&](const sys::Error& e) -> sys::Result<Stored> {
        c.rollback();
        return e;
    };
    auto existing = c.query("SELECT serial, attempt FROM records WHERE id = $1", {r.id});
    if (!existing) return fail(existing.error());
    if (!existing->empty()) {
        Stored s{r.id, existing->front().text(0), existing->front().integer(1), false};
        c.rollback();
        return s;
    }
    auto next = c.query("SELECT COALESCE(MAX(attempt), 0) + 1 FROM records WHERE serial = $1", {r.serial});
    if (!next) return fail(next.error());
    const std::int64_t attempt = next->front().integer(0);
    auto inserted = c.query(
        "INSERT INTO records (id, serial, attempt, verdict, station, operator, work_order, node_address, firmware,"
        " sn_read, sn_programmed, limit_name, limit_version, started_at, ended_at, started_us, ended_us, stored_at,"
        " document) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19)"
        " RETURNING seq",
        {r.id, r.serial, attempt, r.verdict, r.station, r.operatorName, r.workOrder, r.nodeAddress, r.firmware,
         r.snRead, r.snProgrammed, r.limitName, r.limitVersion, r.startedAt, r.endedAt, r.startedUs, r.endedUs,
         formatMillis(nowMicros()), r.document});
    if (!inserted) return fail(inserted.error());
    const std::int64_t seq = inserted->front().integer(0);
    for (std::size_t i = 0; i < r.steps.size(); ++i) {
        const Step& s = r.steps[i];
        auto step = c.query(
            "INSERT INTO steps (record_seq, position, name, value_num, value_text, unit, low, high, pattern, verdict,"
            " note, http_status, body, started_at, ended_at, attempt)"
            " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16)",
            {seq, static_cast<std::int64_t>(i), s.name, optionalParam(s.valueNumber), optionalParam(s.valueText),
             s.unit, optionalParam(s.low), optionalParam(s.high), optionalParam(s.pattern), s.verdict, s.note,
             optionalParam(s.httpStatus), s.body, optionalParam(s.startedAt), optionalParam(s.endedAt),
             optionalParam(s.attempt)});
        if (!step) return fail(step.error());
    }
    if (auto st = c.commit(); !st) return fail(st.error());
    return Stored{r.id, r.serial, attempt, true};
}

sys::Result<Stored> Store::put(const Record& record) {
    auto c = pool_->acquire();
    if (!c) return c.error();
    sys::Result<Stored> result = sys::Error{"not run", 0};
    for (int i = 0; i < kPutTries; ++i) {
        result = putOnce(**c, record);
        // A unique key that refused the row means another server stored this id (or this
        // attempt number) a moment earlier: a fresh run finds it.
        if (result || (result.error().code != sql::kUniqueViolation && result.error().code != sql::kRetry)) {
            break;
        }
    }
    return result;
}

sys::Result<std::pair<std::vector<Summary>, std::int64_t>> Store::list(const Filter& f) {
    auto c = pool_->acquire();
    if (!c) return c.error();
    Where w = whereOf(f);
    auto total = (*c)->query("SELECT COUNT(*) FROM records r" + w.text, w.params);
    if (!total) return total.error();
    const std::string limit = w.next();
    w.params.emplace_back(f.limit);
    const std::string offset = w.next();
    w.params.emplace_back(f.offset);
    auto rows = (*c)->query(
        "SELECT r.id, r.serial, r.attempt, r.verdict, r.station, r.operator, r.work_order, r.node_address,"
        " r.started_at, r.ended_at FROM records r" +
            w.text + " ORDER BY r.started_us DESC, r.seq DESC LIMIT " + limit + " OFFSET " + offset,
        w.params);
    if (!rows) return rows.error();
    std::vector<Summary> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        out.push_back(Summary{row.text(0), row.text(1), row.integer(2), row.text(3), row.text(4), row.text(5),
                              row.text(6), row.text(7), row.text(8), row.text(9)});
    }
    return std::make_pair(std::move(out), total->front().integer(0));
}

sys::Result<std::int64_t> Store::count(const Filter& f) {
    auto c = pool_->acquire();
    if (!c) return c.error();
    const Where w = whereOf(f);
    auto total = (*c)->query("SELECT COUNT(*) FROM records r" + w.text, w.params);
    if (!total) return total.error();
    return total->front().integer(0);
}

sys::Result<std::optional<StoredDocument>> Store::find(const std::string& id) {
    auto c = pool_->acquire();
    if (!c) return c.error();
    auto rows = (*c)->query("SELECT document, attempt, stored_at FROM records WHERE id = $1", {id});
    if (!rows) return rows.error();
    if (rows->empty()) return std::optional<StoredDocument>();
    const auto& row = rows->front();
    return std::optional<StoredDocument>(StoredDocument{row.text(0), row.integer(1), row.text(2)});
}

sys::Result<std::vector<StoredDocument>> Store::documents(const Filter& f) {
    auto c = pool_->acquire();
    if (!c) return c.error();
    Where w = whereOf(f);
    const std::string limit = w.next();
    w.params.emplace_back(f.limit);
    const std::string offset = w.next();
    w.params.emplace_back(f.offset);
    auto rows = (*c)->query("SELECT r.document, r.attempt, r.stored_at FROM records r" + w.text +
                                " ORDER BY r.started_us DESC, r.seq DESC LIMIT " + limit + " OFFSET " + offset,
                            w.params);
    if (!rows) return rows.error();
    std::vector<StoredDocument> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        out.push_back(StoredDocument{row.text(0), row.integer(1), row.text(2)});
    }
    return out;
}

sys::Result<DashboardInput> Store::dashboardInput(std::optional<Micros> from, std::optional<Micros> to) {
    auto c = pool_->acquire();
    if (!c) return c.error();
    // One read transaction: the three queries see the same records.
    if (auto st = (*c)->begin(); !st) return st.error();
    auto fail = [&](const sys::Error& e) -> sys::Result<DashboardInput> {
        (*c)->rollback();
        return e;
    };
    const Where w = periodOf(from, to);
    DashboardInput in;
    auto records = (*c)->query("SELECT r.serial, r.attempt, r.verdict, r.started_us FROM records r" + w.text, w.params);
    if (!records) return fail(records.error());
    in.records.reserve(records->size());
    for (const auto& row : *records) {
        in.records.push_back({row.text(0), row.integer(1), row.text(2) == "PASS", row.integer(3)});
    }
    const std::string stepsOfPeriod =
        " FROM records r JOIN steps s ON s.record_seq = r.seq" + w.text + (w.text.empty() ? " WHERE " : " AND ");
    auto failures = (*c)->query(
        "SELECT s.name, COUNT(*)" + stepsOfPeriod + "s.verdict IN ('FAIL', 'ERROR') GROUP BY s.name", w.params);
    if (!failures) return fail(failures.error());
    for (const auto& row : *failures) {
        in.failures.emplace_back(row.text(0), row.integer(1));
    }
    std::string names;
    for (const char* n : kHistogramSteps) {
        names += names.empty() ? "'" : ", '";
        names += n;
        names += "'";
    }
    auto readings = (*c)->query("SELECT s.name, s.value_num, s.unit, s.low, s.high, r.started_us" + stepsOfPeriod +
                                    "s.name IN (" + names + ") AND s.value_num IS NOT NULL",
                                w.params);
    if (!readings) return fail(readings.error());
    in.readings.reserve(readings->size());
    for (const auto& row : *readings) {
        in.readings.push_back(
            {row.text(0), row.real(1), row.text(2), row.optionalReal(3), row.optionalReal(4), row.integer(5)});
    }
    (*c)->rollback();
    return in;
}

}  // namespace kelpo::station
