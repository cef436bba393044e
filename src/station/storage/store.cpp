/*
 * Stores test records and their steps on SQLite or PostgreSQL through a connection pool, and reads
 * them back as pages, counts, whole documents and dashboard input. Reads build a numbered WHERE
 * clause from a Filter with whereOf, and pageOf appends the order and page parameters after it. On
 * SQLite every put goes through the Writer: callers queue a Pending and block, one thread takes up
 * to 64 of them, and putBatch stores them in one transaction with a savepoint per record, storing
 * each record on its own if the batch as a whole fails. A second thread runs passive checkpoints
 * after batches. DocumentReader keeps the leased connection that readDocuments began a scan on, so
 * its total, stepVerdicts and each run on that one connection.
 */
#include "station/storage/store.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/sys/log.hpp"
#include "station/storage/schema.hpp"
#include "station/storage/transaction.hpp"

namespace kelpo::station {
namespace {

// "$n". Built by appending: GCC 12 warns falsely (-Wrestrict) on a one-letter literal plus
// std::to_string in optimised builds.
std::string placeholder(std::size_t n) {
    // For example, placeholder(3) gives "$3".
    std::string s = "$";
    s += std::to_string(n);
    return s;
}

// A WHERE clause over records (alias r) with its parameters, numbered from 1.
struct Where {
    std::string text;
    sql::Params params;

    // The value is appended first, so params.size() is the new parameter's number and replaces the
    // first '?' of condition. Two adds give " WHERE r.serial = $1 AND r.verdict = $2". Each
    // condition passed in holds one '?'.
    void add(const std::string& condition, sql::Param value) {
        params.push_back(std::move(value));
        text += text.empty() ? " WHERE " : " AND ";
        std::string c = condition;
        const auto at = c.find('?');
        c.replace(at, 1, placeholder(params.size()));
        text += c;
    }
    // The number the next added parameter will take, without adding it: with two parameters held,
    // "$3".
    [[nodiscard]] std::string next() const { return placeholder(params.size() + 1); }
};

// Only the fields that are set add a condition, always in this order. An empty Filter gives empty
// text and no parameters, which selects every record. limit and offset are left to pageOf.
Where whereOf(const Filter& f) {
    Where w;
    if (f.serial) w.add("r.serial = ?", *f.serial);
    if (f.verdict) w.add("r.verdict = ?", *f.verdict);
    if (f.workOrder) w.add("r.work_order = ?", *f.workOrder);
    if (f.from) w.add("r.started_us >= ?", *f.from);
    if (f.to) w.add("r.started_us < ?", *f.to);
    return w;
}

// " ORDER BY ... LIMIT $n OFFSET $m": the selection's page, newest first (started_at, then the
// order stored), its two parameters added to w.
std::string pageOf(Where& w, const Filter& f) {
    // The page's parameters are numbered after the filter's. With only serial set, the serial is
    // $1 and the clause is LIMIT $2 OFFSET $3. r.seq orders records that have the same started_us.
    const std::string limit = w.next();
    w.params.emplace_back(f.limit);
    const std::string offset = w.next();
    w.params.emplace_back(f.offset);
    return " ORDER BY r.started_us DESC, r.seq DESC LIMIT " + limit + " OFFSET " + offset;
}

// Records in the selection, without limit and offset.
sys::Result<std::int64_t> countOf(sql::Connection& c, const Filter& f) {
    // Uses whereOf without pageOf, so limit and offset do not reduce the count. COUNT(*) without
    // GROUP BY always returns one row, so front() is present.
    const Where w = whereOf(f);
    auto total = c.query("SELECT COUNT(*) FROM records r" + w.text, w.params);
    if (!total) return total.error();
    return total->front().integer(0);
}

// A Filter with only the time bounds set: at most two conditions, and no page, since the callers
// never pass it to pageOf.
Where periodOf(std::optional<Micros> from, std::optional<Micros> to) {
    Filter f;
    f.from = from;
    f.to = to;
    return whereOf(f);
}

// An empty optional is bound as SQL NULL, and a set one as its value.
sql::Param optionalParam(const std::optional<double>& v) { return v ? sql::Param(*v) : sql::Param(nullptr); }
sql::Param optionalParam(const std::optional<std::string>& v) { return v ? sql::Param(*v) : sql::Param(nullptr); }
sql::Param optionalParam(const std::optional<std::int64_t>& v) { return v ? sql::Param(*v) : sql::Param(nullptr); }

// Attempts in all, through withRetry, for storing one record alone and for beginning a batch's
// transaction.
constexpr int kPutTries = 5;
// Records one transaction of the writer takes at most.
constexpr std::size_t kMaxBatch = 64;
// Least time between two checkpoints of the write-ahead log.
constexpr auto kCheckpointPause = std::chrono::milliseconds(250);

// The columns documentOf reads, of records r. Each record's overrides, finalize results and
// set-asides come beside it, in the same snapshot: a record shows who decided what the rules
// alone refused, and how the unit left the line.
std::string documentColumns(sql::Backend backend) {
    // PostgreSQL's json_agg gives NULL over no rows, hence the COALESCE to '[]'. The SQLite form
    // sorts in the inner subquery x before aggregating. Both read the result as text.
    const bool pg = backend == sql::Backend::postgresql;
    const std::string overrides =
        pg ? "(SELECT COALESCE(json_agg(json_build_object('reason', o.reason, 'created_at', o.created_at, "
             "'supervisor', o.supervisor) ORDER BY o.seq), '[]')::text FROM finalize_overrides o WHERE o.record_id = "
             "r.id)"
           : "(SELECT json_group_array(json_object('reason', x.reason, 'created_at', x.created_at, 'supervisor', "
             "x.supervisor)) FROM (SELECT o.reason, o.created_at, o.supervisor FROM finalize_overrides o WHERE "
             "o.record_id = r.id ORDER BY o.seq) x)";
    // detail is stored as JSON text. It is cast (::json) or passed through json() so that it nests
    // as an object rather than as a quoted string.
    const std::string actions =
        pg ? "(SELECT COALESCE(json_agg(json_build_object('kind', a.kind, 'id', a.id, 'by', a.actor, 'at', a.at, "
             "'detail', a.detail::json) ORDER BY a.seq), '[]')::text FROM unit_actions a WHERE a.record_id = r.id)"
           : "(SELECT json_group_array(json_object('kind', x.kind, 'id', x.id, 'by', x.actor, 'at', x.at, 'detail', "
             "json(x.detail))) FROM (SELECT a.kind, a.id, a.actor, a.at, a.detail FROM unit_actions a "
             "WHERE a.record_id = r.id ORDER BY a.seq) x)";
    // Column order 0 to 6 is what documentOf reads by index. A change here must change documentOf
    // too.
    return "SELECT r.document, r.attempt, r.stored_at, r.server_version, r.page_version, " + overrides + ", " + actions;
}

// A row of documentColumns.
StoredDocument documentOf(const sql::Row& row) {
    // Indices follow documentColumns. The two JSON arrays are read as optional text.
    return StoredDocument{row.text(0),         row.integer(1),      row.text(2),        row.optionalText(3),
                          row.optionalText(4), row.optionalText(5), row.optionalText(6)};
}

}  // namespace

// Serves every put on SQLite. mu_ guards queue_, batches_, stopping_ and each Pending's result. A
// caller's Pending lives on its stack and stays valid because put does not return until write has
// set its result.
class Store::Writer {
public:
    explicit Writer(Store& store) : store_(store) {
        thread_ = std::thread([this] { write(); });
        checkpointer_ = std::thread([this] { checkpoint(); });
    }
    // stopping_ is set under mu_ so both waits see it. write still stores everything queued before
    // it returns, so no caller of put is left waiting. The checkpointer returns at once.
    ~Writer() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
        }
        queued_.notify_all();
        written_.notify_all();
        thread_.join();
        checkpointer_.join();
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // The predicate on result guards against spurious wakeups. The answer is set under mu_, so the
    // caller reads it only after write has released the lock.
    sys::Result<Stored> put(const Record& record) {
        Pending p{&record, std::nullopt, {}};
        std::unique_lock lock(mu_);
        queue_.push_back(&p);
        queued_.notify_one();
        p.answered.wait(lock, [&] { return p.result.has_value(); });
        return std::move(*p.result);
    }

private:
    // record points at the caller's Record, which lives until the answer comes. result is empty
    // until write fills it.
    struct Pending {
        const Record* record;
        std::optional<sys::Result<Stored>> result;
        std::condition_variable answered;  // its own: an answer wakes only its request
    };

    // Takes what has queued (up to a batch), stores it, answers each; until stopped with
    // nothing left to store.
    void write() {
        // Kept across batches, and reopened only when it is missing or no longer healthy.
        std::optional<sql::Pool::Lease> conn;
        for (;;) {
            std::vector<Pending*> batch;
            {
                std::unique_lock lock(mu_);
                // Wakes for work or for stop. Stop with an empty queue ends the thread. Stop with
                // work left goes on storing.
                queued_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                // In queue order, at most kMaxBatch at a time. With 70 queued, this round takes 64
                // and the next round takes 6.
                const std::size_t n = std::min(queue_.size(), kMaxBatch);
                batch.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
                queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
            }
            std::vector<sys::Result<Stored>> results;
            // When no connection can be had, every request of this batch gets the same error. The
            // next batch tries to open one again.
            if (conn && !(*conn)->healthy()) conn.reset();
            if (!conn) {
                if (auto opened = open()) conn.emplace(std::move(*opened));
            }
            if (!conn) {
                results.assign(batch.size(), sys::Error{"no database connection for the writer", 0});
            } else {
                std::vector<const Record*> records;
                records.reserve(batch.size());
                for (const Pending* p : batch) records.push_back(p->record);
                // putBatch returns exactly one result per record, in order, so results[i] answers
                // batch[i].
                results = store_.putBatch(**conn, records);
            }
            {
                // Answers are set under mu_, as put waits on them there. batches_ tells the
                // checkpointer that something was written.
                std::lock_guard lock(mu_);
                for (std::size_t i = 0; i < batch.size(); ++i) {
                    batch[i]->result = std::move(results[i]);
                    batch[i]->answered.notify_one();
                }
                ++batches_;
            }
            // Only the checkpointer waits on written_, so notify_one reaches it.
            written_.notify_one();
        }
    }

    // The writer's own connection: it never checkpoints on commit, which would hold the
    // answers of a batch while the log is copied.
    std::optional<sql::Pool::Lease> open() {
        auto c = store_.pool_->acquire();
        if (!c) {
            sys::logf("storage: %s", c.error().message.c_str());
            return std::nullopt;
        }
        if (auto st = (*c)->script("PRAGMA wal_autocheckpoint=0"); !st) {
            sys::logf("storage: %s", st.error().message.c_str());
        }
        return std::move(c.value());
    }

    // After writes, a passive checkpoint (it never waits for readers or the writer), at most
    // one per kCheckpointPause.
    void checkpoint() {
        // seen is the batch count at the last checkpoint. Several batches finishing in between
        // lead to a single checkpoint.
        std::uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock lock(mu_);
                written_.wait(lock, [&] { return stopping_ || batches_ != seen; });
                if (stopping_) return;
                seen = batches_;
            }
            if (auto c = store_.pool_->acquire(); c) {
                if (auto done = (*c)->query("PRAGMA wal_checkpoint(PASSIVE)", {}); !done) {
                    sys::logf("storage: %s", done.error().message.c_str());
                }
            }
            std::unique_lock lock(mu_);
            // Waits out the pause, so checkpoints are at least kCheckpointPause apart. It leaves
            // early only on stop, which the destructor signals on written_.
            if (written_.wait_for(lock, kCheckpointPause, [&] { return stopping_; })) return;
        }
    }

    Store& store_;
    std::mutex mu_;
    std::condition_variable queued_;
    std::condition_variable written_;
    std::vector<Pending*> queue_;
    std::uint64_t batches_ = 0;
    bool stopping_ = false;
    std::thread thread_;
    std::thread checkpointer_;
};

// The member stores are built from *pool_ after pool_ is set, because they are declared after it.
// Only SQLite gets a Writer. On PostgreSQL, put uses a pooled connection directly.
Store::Store(std::unique_ptr<sql::Pool> pool, const web::Clock& clock, std::string serverVersion)
    : pool_(std::move(pool)),
      clock_(clock),
      serverVersion_(std::move(serverVersion)),
      limits_(*pool_),
      users_(*pool_),
      audit_(*pool_),
      slots_(*pool_),
      unitActions_(*pool_) {
    if (pool_->backend() == sql::Backend::sqlite) writer_ = std::make_unique<Writer>(*this);
}

Store::~Store() = default;

sys::Result<int> Store::migrate() {
    auto c = pool_->acquire();
    if (!c) return c.error();
    return station::migrate(**c, clock_);
}

sys::Result<int> Store::schemaVersion() {
    auto c = pool_->acquire();
    if (!c) return c.error();
    // COALESCE gives 0 when schema_migrations has no rows. A missing table comes back as the
    // query's error.
    auto rows = (*c)->query("SELECT COALESCE(MAX(version), 0) FROM schema_migrations", {});
    if (!rows) return rows.error();
    return static_cast<int>(rows->front().integer(0));
}

// Idempotent by id: a known id returns its stored serial and attempt with created false, and
// writes nothing. Otherwise the attempt is one past the serial's highest, so a serial holding
// attempts 1 and 2 gets 3, and a new serial gets 1. The caller's transaction makes the lookup and
// the insert one step.
sys::Result<Stored> Store::putRows(sql::Connection& c, const Record& r) {
    auto existing = c.query("SELECT serial, attempt FROM records WHERE id = $1", {r.id});
    if (!existing) return existing.error();
    if (!existing->empty()) {
        return Stored{r.id, existing->front().text(0), existing->front().integer(1), false};
    }
    auto next = c.query("SELECT COALESCE(MAX(attempt), 0) + 1 FROM records WHERE serial = $1", {r.serial});
    if (!next) return next.error();
    const std::int64_t attempt = next->front().integer(0);
    auto inserted = c.query(
        "INSERT INTO records (id, serial, attempt, verdict, station, operator, work_order, node_address, firmware,"
        " sn_read, sn_programmed, limit_name, limit_version, started_at, ended_at, started_us, ended_us, stored_at,"
        " document, server_version, page_version) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13,"
        " $14, $15, $16, $17, $18, $19, $20, $21) RETURNING seq",
        {r.id,           r.serial,       attempt,
         r.verdict,      r.station,      r.operatorName,
         r.workOrder,    r.nodeAddress,  r.firmware,
         r.snRead,       r.snProgrammed, r.limitName,
         r.limitVersion, r.startedAt,    r.endedAt,
         r.startedUs,    r.endedUs,      formatMillis(clock_.nowMicros()),
         r.document,     serverVersion_, optionalParam(r.pageVersion)});
    if (!inserted) return inserted.error();
    const std::int64_t seq = inserted->front().integer(0);
    // Steps are stored in record order, each with its index as position and tied to the record
    // through the seq returned by the insert.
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
        // An error leaves the rows written so far inside the caller's transaction or savepoint,
        // whose rollback removes them.
        if (!step) return step.error();
    }
    return Stored{r.id, r.serial, attempt, true};
}

sys::Result<Stored> Store::putAlone(sql::Connection& c, const Record& r) {
    // A unique key that refused the row means another server stored this id (or this attempt
    // number) a moment earlier: a fresh run finds it.
    return sql::withRetry(kPutTries, [&]() -> sys::Result<Stored> {
        // The lock is the serial's: two stations storing the same unit at once take turns, so
        // attempt numbers stay consecutive; other units go on side by side (PostgreSQL).
        auto tx = sql::Transaction::write(c, "serial:" + r.serial);
        if (!tx) return tx.error();
        // A run after a conflict finds the row stored by the other writer and returns it with
        // created false.
        auto stored = putRows(c, r);
        if (!stored || !stored->created) return stored;  // the transaction rolls back
        if (auto committed = tx->commit(); !committed) return committed.error();
        return stored;
    });
}

// Returns exactly one result per record, in order. The alone fallback rolls back, discards the
// results gathered so far, and stores each record in a transaction of its own.
std::vector<sys::Result<Stored>> Store::putBatch(sql::Connection& c, const std::vector<const Record*>& records) {
    std::vector<sys::Result<Stored>> out;
    out.reserve(records.size());
    // The batch as a whole failed (its transaction is gone): nothing of it was committed, so
    // each record is stored again on its own.
    const auto alone = [&] {
        c.rollback();
        out.clear();
        for (const Record* r : records) out.push_back(putAlone(c, *r));
        return std::move(out);
    };
    // One record needs no savepoint. On PostgreSQL, every record gets its own transaction.
    if (records.size() == 1 || c.backend() != sql::Backend::sqlite) return alone();
    // SQLite's write lock is the whole database's: one for the batch.
    const sys::Status begun = sql::withRetry(kPutTries, [&] { return c.beginWrite(""); });
    // When the batch cannot begin, every record gets that error and nothing is written.
    if (!begun) {
        out.assign(records.size(), begun.error());
        return out;
    }
    for (const Record* r : records) {
        // Through query(): the connection keeps these statements prepared.
        if (!c.query("SAVEPOINT record", {})) return alone();
        auto stored = putRows(c, *r);
        // A record that fails leaves nothing behind and the others go on.
        if (!stored && !c.query("ROLLBACK TO record", {})) return alone();
        if (!c.query("RELEASE record", {})) return alone();
        out.push_back(std::move(stored));
    }
    // A failed commit stores nothing. Each record is then tried alone, and a record already stored
    // by someone else comes back with created false.
    if (!c.commit()) return alone();
    return out;
}

// On SQLite the call blocks until the writer's batch that holds it is committed.
sys::Result<Stored> Store::put(const Record& record) {
    if (writer_) return writer_->put(record);
    auto c = pool_->acquire();
    if (!c) return c.error();
    return putAlone(**c, record);
}

// Does not pass through the Writer, even on SQLite: it uses its own pooled connection. When none
// can be had, every record gets the same error.
std::vector<sys::Result<Stored>> Store::putAll(const std::vector<const Record*>& records) {
    auto c = pool_->acquire();
    if (!c) return std::vector<sys::Result<Stored>>(records.size(), c.error());
    return putBatch(**c, records);
}

// The count and the page are two queries on one connection. total counts the whole selection,
// while out holds at most limit rows.
sys::Result<std::pair<std::vector<Summary>, std::int64_t>> Store::list(const Filter& f) {
    auto c = pool_->acquire();
    if (!c) return c.error();
    auto total = countOf(**c, f);
    if (!total) return total.error();
    Where w = whereOf(f);
    const std::string page = pageOf(w, f);
    auto rows = (*c)->query(
        "SELECT r.id, r.serial, r.attempt, r.verdict, r.station, r.operator, r.work_order, r.node_address,"
        " r.started_at, r.ended_at, r.server_version, r.page_version FROM records r" +
            w.text + page,
        w.params);
    if (!rows) return rows.error();
    std::vector<Summary> out;
    out.reserve(rows->size());
    for (const auto& row : *rows) {
        // Column indices follow the SELECT list and the order of Summary's fields.
        out.push_back(Summary{row.text(0), row.text(1), row.integer(2), row.text(3), row.text(4), row.text(5),
                              row.text(6), row.text(7), row.text(8), row.text(9), row.optionalText(10),
                              row.optionalText(11)});
    }
    return std::make_pair(std::move(out), total.value());
}

sys::Result<std::int64_t> Store::count(const Filter& f) {
    auto c = pool_->acquire();
    if (!c) return c.error();
    return countOf(**c, f);
}

// An empty optional means no record has that id. An error comes only from the pool or the query.
sys::Result<std::optional<StoredDocument>> Store::find(const std::string& id) {
    auto c = pool_->acquire();
    if (!c) return c.error();
    auto rows = (*c)->query(documentColumns((*c)->backend()) + " FROM records r WHERE r.id = $1", {id});
    if (!rows) return rows.error();
    if (rows->empty()) return std::optional<StoredDocument>();
    return std::optional<StoredDocument>(documentOf(rows->front()));
}

sys::Result<DocumentReader> Store::readDocuments(const Filter& f) {
    auto c = pool_->acquire();
    if (!c) return c.error();
    // The scan is begun before the lease is handed to the reader, whose destructor ends it.
    if (auto st = (*c)->beginScan(); !st) return st.error();
    return DocumentReader(std::move(c.value()), f);
}

// open_ is false only in a reader that was moved from, so a lease is rolled back once, by its last
// owner.
DocumentReader::~DocumentReader() {
    if (open_) lease_->rollback();
}

// The whole selection, ignoring limit and offset, unlike stepVerdicts and each.
sys::Result<std::int64_t> DocumentReader::total() { return countOf(*lease_, filter_); }

// Counts only the steps of the page's records, since the subquery carries LIMIT and OFFSET. A
// verdict with no steps has no row.
sys::Result<std::vector<std::pair<std::string, std::int64_t>>> DocumentReader::stepVerdicts() {
    Where w = whereOf(filter_);
    const std::string page = pageOf(w, filter_);
    auto rows =
        lease_->query("SELECT s.verdict, COUNT(*) FROM steps s WHERE s.record_seq IN (SELECT r.seq FROM records r" +
                          w.text + page + ") GROUP BY s.verdict",
                      w.params);
    if (!rows) return rows.error();
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& row : *rows) out.emplace_back(row.text(0), row.integer(1));
    return out;
}

// Rows are converted one at a time as they arrive. The callback's false goes back to the
// connection to stop the rows.
sys::Status DocumentReader::each(const std::function<bool(const StoredDocument&)>& each) {
    Where w = whereOf(filter_);
    const std::string page = pageOf(w, filter_);
    return lease_->each(documentColumns(lease_->backend()) + " FROM records r" + w.text + page, w.params,
                        [&each](sql::Row&& row) { return each(documentOf(row)); });
}

sys::Result<DashboardInput> Store::dashboardInput(std::optional<Micros> from, std::optional<Micros> to) {
    auto c = pool_->acquire();
    if (!c) return c.error();
    // One read transaction: the three queries see the same records.
    if (auto st = (*c)->beginRead(); !st) return st.error();
    // Rolls back the read transaction before returning the error.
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
        // Counts as passed only when the verdict is exactly "PASS".
        in.records.push_back({row.text(0), row.integer(1), row.text(2) == "PASS", row.integer(3)});
    }
    // Ends with WHERE or AND, so a further condition can follow. With no period this is " ...
    // WHERE "; with only from, " ... WHERE r.started_us >= $1 AND ".
    const std::string stepsOfPeriod =
        " FROM records r JOIN steps s ON s.record_seq = r.seq" + w.text + (w.text.empty() ? " WHERE " : " AND ");
    auto failures = (*c)->query(
        "SELECT s.name, COUNT(*)" + stepsOfPeriod + "s.verdict IN ('FAIL', 'ERROR') GROUP BY s.name", w.params);
    if (!failures) return fail(failures.error());
    for (const auto& row : *failures) {
        in.failures.emplace_back(row.text(0), row.integer(1));
    }
    // The charted steps' names go as parameters after the period's, as every value does.
    sql::Params readingParams = w.params;
    // The names are numbered after the period's parameters. With from and to set, the first name
    // is $3 and the next $4.
    std::string names;
    for (const auto& h : kHistogramSteps) {
        readingParams.emplace_back(std::string(h.step));
        if (!names.empty()) names += ", ";
        names += placeholder(readingParams.size());
    }
    auto readings = (*c)->query("SELECT s.name, s.value_num, s.unit, s.low, s.high, r.started_us" + stepsOfPeriod +
                                    "s.name IN (" + names + ") AND s.value_num IS NOT NULL",
                                readingParams);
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
