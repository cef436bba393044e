#include "station/storage/sqlite.hpp"

#include <sqlite3.h>

#include <unordered_map>

namespace kelpo::station::sql {
namespace {

// Statements are written with $N placeholders; SQLite's numbered form is ?N.
std::string sqliteText(std::string_view statement) {
    std::string out(statement);
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        if (out[i] == '$' && out[i + 1] >= '0' && out[i + 1] <= '9') {
            out[i] = '?';
        }
    }
    return out;
}

int codeOf(int extended) {
    switch (extended) {
        case SQLITE_CONSTRAINT_UNIQUE:
        case SQLITE_CONSTRAINT_PRIMARYKEY:
            return kUniqueViolation;
        default:
            break;
    }
    const int primary = extended & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED ? kRetry : 0;
}

class SqliteConnection final : public Connection {
public:
    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    ~SqliteConnection() override {
        for (auto& [text, stmt] : statements_) {
            sqlite3_finalize(stmt);
        }
        sqlite3_close_v2(db_);
    }
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    [[nodiscard]] Backend backend() const noexcept override { return Backend::sqlite; }

    sys::Error error(std::string_view op) const {
        const int ext = sqlite3_extended_errcode(db_);
        return sys::Error{"sqlite " + std::string(op) + ": " + sqlite3_errmsg(db_), codeOf(ext)};
    }

    sys::Result<Rows> query(std::string_view statement, const Params& params) override {
        Rows rows;
        auto st = each(statement, params, [&rows](Row&& row) {
            rows.push_back(std::move(row));
            return true;
        });
        if (!st) {
            return st.error();
        }
        return rows;
    }

    sys::Status each(std::string_view statement, const Params& params, const std::function<bool(Row&&)>& row) override {
        auto prepared = prepare(statement);
        if (!prepared) {
            return prepared.error();
        }
        sqlite3_stmt* stmt = prepared.value();
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        // However the steps end (a callback that throws included), the statement is reset so
        // the connection can run it again.
        struct Reset {
            sqlite3_stmt* stmt;
            ~Reset() {
                sqlite3_reset(stmt);
                sqlite3_clear_bindings(stmt);
            }
        } reset{stmt};
        for (std::size_t i = 0; i < params.size(); ++i) {
            const int at = static_cast<int>(i + 1);
            int rc = SQLITE_OK;
            if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
                rc = sqlite3_bind_int64(stmt, at, *n);
            } else if (const auto* d = std::get_if<double>(&params[i])) {
                rc = sqlite3_bind_double(stmt, at, *d);
            } else if (const auto* s = std::get_if<std::string>(&params[i])) {
                rc = sqlite3_bind_text64(stmt, at, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
            } else {
                rc = sqlite3_bind_null(stmt, at);
            }
            if (rc != SQLITE_OK) {
                return error("bind");
            }
        }
        const int columns = sqlite3_column_count(stmt);
        for (;;) {
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE) {
                break;
            }
            if (rc != SQLITE_ROW) {
                return error("step");
            }
            std::vector<Cell> cells(static_cast<std::size_t>(columns));
            for (int c = 0; c < columns; ++c) {
                Cell& cell = cells[static_cast<std::size_t>(c)];
                switch (sqlite3_column_type(stmt, c)) {
                    case SQLITE_NULL:
                        break;
                    case SQLITE_INTEGER:
                        cell.kind = Cell::Kind::integer;
                        cell.integer = sqlite3_column_int64(stmt, c);
                        break;
                    case SQLITE_FLOAT:
                        cell.kind = Cell::Kind::real;
                        cell.real = sqlite3_column_double(stmt, c);
                        break;
                    default: {
                        const auto* text = sqlite3_column_text(stmt, c);
                        const int n = sqlite3_column_bytes(stmt, c);
                        cell.kind = Cell::Kind::text;
                        cell.text.assign(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
                    }
                }
            }
            if (!row(Row(std::move(cells)))) {
                break;
            }
        }
        return {};
    }

    sys::Status script(std::string_view statements) override {
        char* message = nullptr;
        const std::string text(statements);
        if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            sys::Error e{std::string("sqlite exec: ") + (message != nullptr ? message : "failed"),
                         codeOf(sqlite3_extended_errcode(db_))};
            sqlite3_free(message);
            return e;
        }
        return {};
    }

    // SQLite has one writer at a time: take the write lock up front, so two writers never
    // both read the same next attempt number.
    sys::Status beginWrite(std::string_view /*key*/) override { return script("BEGIN IMMEDIATE"); }
    sys::Status begin() override { return script("BEGIN"); }
    // In write-ahead-log mode a read transaction sees the database as of its first read.
    sys::Status beginRead() override { return script("BEGIN"); }
    // A scan reads each page once: through a small page cache, not the mapped file (whose
    // pages would count as the server's resident memory, once per connection scanning).
    sys::Status beginScan() override {
        if (auto st = script(kScanSettings); !st) {
            return st;
        }
        scanning_ = true;
        if (auto st = beginRead(); !st) {
            endScan();
            return st;
        }
        return {};
    }
    sys::Status commit() override {
        auto st = script("COMMIT");
        endScan();
        return st;
    }
    void rollback() noexcept override {
        if (sqlite3_get_autocommit(db_) == 0) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
        endScan();
    }
    [[nodiscard]] bool healthy() const noexcept override { return sqlite3_get_autocommit(db_) != 0; }

    // Every connection's settings; a scan changes the last two while it lasts.
    static constexpr const char* kSettings =
        "PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; PRAGMA mmap_size=268435456; PRAGMA cache_size=-16384";
    static constexpr const char* kScanSettings = "PRAGMA mmap_size=0; PRAGMA cache_size=-2048";

private:
    void endScan() noexcept {
        if (scanning_) {
            scanning_ = false;
            // The page cache shrinks to the scan's size at once; the limit goes back.
            sqlite3_exec(db_, kSettings, nullptr, nullptr, nullptr);
        }
    }

    sys::Result<sqlite3_stmt*> prepare(std::string_view statement) {
        const auto found = statements_.find(std::string(statement));
        if (found != statements_.end()) {
            return found->second;
        }
        const std::string text = sqliteText(statement);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v3(db_, text.c_str(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                               nullptr) != SQLITE_OK) {
            return error("prepare");
        }
        statements_.emplace(std::string(statement), stmt);
        return stmt;
    }

    sqlite3* db_;
    std::unordered_map<std::string, sqlite3_stmt*> statements_;
    bool scanning_ = false;
};

}  // namespace

sys::Result<std::unique_ptr<Connection>> openSqlite(const std::string& path) {
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        sys::Error e{"sqlite open " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc)), 0};
        sqlite3_close_v2(db);
        return e;
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    auto conn = std::make_unique<SqliteConnection>(db);
    // WAL lets readers go on while a record is written. synchronous=FULL: a record that was
    // answered 201 survives a power cut.
    auto mode = conn->query("PRAGMA journal_mode=WAL", {});
    if (!mode) {
        return mode.error();
    }
    if (mode->empty() || mode->front().text(0) != "wal") {
        return sys::Error{"sqlite open " + path + ": write-ahead log mode refused", 0};
    }
    // Reads go through the mapped file instead of a copy per page; the page cache of each
    // connection holds a shift's records.
    if (auto st = conn->script(SqliteConnection::kSettings); !st) {
        return st.error();
    }
    return std::unique_ptr<Connection>(std::move(conn));
}

}  // namespace kelpo::station::sql
