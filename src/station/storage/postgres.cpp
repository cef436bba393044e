/*
 * Implements the SQL Connection interface on libpq. openPostgres checks that the connection text
 * parses, gathers its secrets (the whole text and any password in it), connects and silences
 * server notices; from then on every error message passes through scrub. Each distinct statement
 * text is prepared once per connection under a generated name, and query and each run that
 * prepared statement with parameters turned into text by Texts. collect turns a PGresult into
 * Rows, or into an error carrying a code for unique violations and retryable conflicts, and frees
 * the result either way. Transactions are plain BEGIN/COMMIT texts, and write transactions also
 * take an advisory lock on a key.
 */
#include "station/storage/postgres.hpp"

#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <unordered_map>

namespace kelpo::station::sql {
namespace {

// The secret parts of a connection text: the whole text and every password it holds.
std::vector<std::string> secretsOf(const std::string& conninfo) {
    // The whole text counts as a secret first, so a message that echoes it in full is masked too.
    std::vector<std::string> secrets{conninfo};
    char* err = nullptr;
    if (PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err)) {
        for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
            // Only non-empty password values are added, because an empty secret would match
            // everywhere.
            if (o->val != nullptr && o->val[0] != '\0' && std::string_view(o->keyword) == "password") {
                secrets.emplace_back(o->val);
            }
        }
        PQconninfoFree(options);
    }
    PQfreemem(err);
    return secrets;
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
    for (const std::string& s : secrets) {
        if (s.empty()) continue;
        // The search resumes three characters after the match, just past the inserted "***".
        // Secret "pw" in "a pw b pw" is replaced at 2, then searching from 5 finds it at 8.
        for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at + 3)) {
            text.replace(at, s.size(), "***");
        }
    }
    // Drops the trailing line end and spaces that libpq messages carry.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// Does nothing, so server notices are not printed to standard error as libpq would otherwise do.
void quietNotice(void* /*arg*/, const char* /*message*/) {}

// Parameters as libpq takes them: text, or a null pointer for NULL.
struct Texts {
    // Pointers start null, so a NULL parameter, skipped by the continue, stays null. texts is
    // sized once and never grows, so each c_str pointer stays valid while this object lives, which
    // must be until the execution call returns.
    explicit Texts(const Params& params) : texts(params.size()), values(params.size(), nullptr) {
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
                texts[i] = std::to_string(*n);
            } else if (const auto* d = std::get_if<double>(&params[i])) {
                char buf[32];
                // to_chars writes the shortest text that reads back as the same double, which fits
                // in the 32 bytes.
                const auto res = std::to_chars(buf, buf + sizeof buf, *d);
                texts[i].assign(buf, res.ptr);
            } else if (const auto* s = std::get_if<std::string>(&params[i])) {
                texts[i] = *s;
            } else {
                continue;  // NULL
            }
            values[i] = texts[i].c_str();
        }
    }
    std::vector<std::string> texts;
    std::vector<const char*> values;
};

class PostgresConnection final : public Connection {
public:
    PostgresConnection(PGconn* conn, std::vector<std::string> secrets) : conn_(conn), secrets_(std::move(secrets)) {}
    ~PostgresConnection() override { PQfinish(conn_); }
    PostgresConnection(const PostgresConnection&) = delete;
    PostgresConnection& operator=(const PostgresConnection&) = delete;

    [[nodiscard]] Backend backend() const noexcept override { return Backend::postgresql; }

    sys::Result<Rows> query(std::string_view statement, const Params& params) override {
        // Repeated texts reuse the cached prepared name, so only the first use costs a round trip.
        auto name = prepare(statement, params.size());
        if (!name) {
            return name.error();
        }
        const Texts t(params);
        // The null lengths and formats mean every parameter is sent as text, and the final 0 asks
        // for text results.
        PGresult* res = PQexecPrepared(conn_, name.value().c_str(), static_cast<int>(params.size()), t.values.data(),
                                       nullptr, nullptr, 0);
        return collect(res, "query");
    }

    // Single-row mode: libpq hands over each row as it arrives instead of the whole result.
    sys::Status each(std::string_view statement, const Params& params, const std::function<bool(Row&&)>& row) override {
        auto name = prepare(statement, params.size());
        if (!name) {
            return name.error();
        }
        const Texts t(params);
        // Sent without waiting, so single-row mode can be switched on before any result is read,
        // as libpq requires.
        if (PQsendQueryPrepared(conn_, name.value().c_str(), static_cast<int>(params.size()), t.values.data(), nullptr,
                                nullptr, 0) == 0) {
            return sys::Error{"postgresql query: " + scrub(PQerrorMessage(conn_), secrets_), 0};
        }
        PQsetSingleRowMode(conn_);
        // However the rows end (early, or by a callback that throws), the rest of the result
        // is cancelled and read off, so the connection can run the next statement.
        struct Finish {
            PGconn* conn;
            bool cancel = true;
            ~Finish() {
                if (cancel) {
                    if (PGcancel* c = PQgetCancel(conn)) {
                        char message[256];
                        PQcancel(c, message, sizeof message);
                        PQfreeCancel(c);
                    }
                }
                while (PGresult* rest = PQgetResult(conn)) {
                    PQclear(rest);
                }
            }
        } finish{conn_};
        // PQgetResult returns null once the statement is finished.
        while (PGresult* res = PQgetResult(conn_)) {
            const ExecStatusType status = PQresultStatus(res);
            if (status == PGRES_SINGLE_TUPLE) {
                Row r = rowOf(res, 0);
                PQclear(res);
                // A callback that returns false stops early; finish still has cancel set, so the
                // server is told to stop and the leftover results are drained.
                if (!row(std::move(r))) {
                    return {};
                }
                continue;
            }
            // After the last single row, a zero-row TUPLES_OK result marks the end. The loop then
            // reads the final null.
            if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
                PQclear(res);
                continue;  // the end of the rows; the next result is none
            }
            // The server has already ended the statement with an error, so there is nothing to
            // cancel, only results to drain.
            finish.cancel = false;
            auto failed = collect(res, "query");
            return failed ? sys::Status{} : sys::Status(failed.error());
        }
        finish.cancel = false;
        return {};
    }

    sys::Status script(std::string_view statements) override {
        const std::string text(statements);
        // PQexec takes no parameters and may run several statements, and collect frees its result.
        auto rows = collect(PQexec(conn_, text.c_str()), "exec");
        if (!rows) {
            return rows.error();
        }
        return {};
    }

    sys::Status beginWrite(std::string_view key) override {
        if (auto st = begin(); !st) {
            return st;
        }
        // Writers of the same key (a serial number) take turns until their transaction ends.
        auto locked = query("SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {std::string(key)});
        if (!locked) {
            rollback();
            return locked.error();
        }
        return {};
    }
    sys::Status begin() override { return script("BEGIN"); }
    // Read committed would give each statement its own view of the records.
    sys::Status beginRead() override { return script("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); }
    sys::Status commit() override { return script("COMMIT"); }
    void rollback() noexcept override {
        // Rolls back only inside a transaction. The result is cleared and any error dropped, since
        // this must not throw.
        if (PQtransactionStatus(conn_) != PQTRANS_IDLE) {
            PQclear(PQexec(conn_, "ROLLBACK"));
        }
    }
    [[nodiscard]] bool healthy() const noexcept override {
        // A connection left inside a transaction counts as unhealthy, not only a broken one.
        return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
    }
    // An idle connection hears nothing from the server unless the server is ending it (a
    // restart, an administrator): anything waiting on the socket, its end included, means
    // the connection is dropped and a fresh one opened.
    [[nodiscard]] bool alive() noexcept override {
        if (!healthy()) return false;
        pollfd p{PQsocket(conn_), POLLIN, 0};
        // A zero timeout makes this an immediate check. A poll error (-1) also counts as not
        // alive.
        return ::poll(&p, 1, 0) == 0;
    }

private:
    // The cache key is the exact statement text, so texts differing only in spacing are prepared
    // separately.
    sys::Result<std::string> prepare(std::string_view statement, std::size_t nParams) {
        const auto found = names_.find(std::string(statement));
        if (found != names_.end()) {
            return found->second;
        }
        std::string name = "s";
        // Names run s1, s2, … from the cache size. Entries are never removed, so names stay unique
        // on this connection.
        name += std::to_string(names_.size() + 1);
        const std::string text(statement);
        auto rows =
            collect(PQprepare(conn_, name.c_str(), text.c_str(), static_cast<int>(nParams), nullptr), "prepare");
        if (!rows) {
            return rows.error();
        }
        // Cached only after a successful prepare, so a failed one is tried again on the next use.
        names_.emplace(text, name);
        return name;
    }

    sys::Result<Rows> collect(PGresult* res, std::string_view op) {
        // A null result, from lack of memory or a lost connection, is treated as a fatal error,
        // and the message then comes from the connection.
        const ExecStatusType status = res != nullptr ? PQresultStatus(res) : PGRES_FATAL_ERROR;
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            int code = 0;
            std::string message = res != nullptr ? PQresultErrorMessage(res) : "";
            if (message.empty()) {
                message = PQerrorMessage(conn_);
            }
            if (const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr) {
                const std::string_view s(state);
                // 23505 is PostgreSQL's unique violation, while 40001 (serialization failure) and
                // 40P01 (deadlock) mark conflicts worth retrying.
                if (s == "23505") {
                    code = kUniqueViolation;
                } else if (s == "40001" || s == "40P01") {
                    code = kRetry;
                }
            }
            PQclear(res);
            return sys::Error{"postgresql " + std::string(op) + ": " + scrub(message, secrets_), code};
        }
        Rows rows;
        const int n = PQntuples(res);
        rows.reserve(static_cast<std::size_t>(n));
        for (int r = 0; r < n; ++r) {
            rows.push_back(rowOf(res, r));
        }
        PQclear(res);
        return rows;
    }

    // Cells for NULL values keep Cell's default. Other values are copied with their reported
    // length, so embedded zero bytes survive.
    static Row rowOf(const PGresult* res, int r) {
        const int columns = PQnfields(res);
        std::vector<Cell> cells(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            if (PQgetisnull(res, r, c) == 0) {
                Cell& cell = cells[static_cast<std::size_t>(c)];
                cell.kind = Cell::Kind::text;
                cell.text.assign(PQgetvalue(res, r, c), static_cast<std::size_t>(PQgetlength(res, r, c)));
            }
        }
        return Row(std::move(cells));
    }

    PGconn* conn_;
    std::vector<std::string> secrets_;
    std::unordered_map<std::string, std::string> names_;
};

}  // namespace

sys::Status checkConnectionText(const std::string& conninfo) {
    char* err = nullptr;
    // Parses only and never connects.
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
    // libpq's own message quotes the text it could not parse: it is not passed on.
    PQfreemem(err);
    if (options == nullptr) {
        return sys::Error{"the PostgreSQL connection text cannot be parsed", 0};
    }
    PQconninfoFree(options);
    return {};
}

sys::Result<std::unique_ptr<Connection>> openPostgres(const std::string& conninfo) {
    if (auto st = checkConnectionText(conninfo); !st) {
        return st.error();
    }
    std::vector<std::string> secrets = secretsOf(conninfo);
    PGconn* conn = PQconnectdb(conninfo.c_str());
    // A null connection means libpq ran out of memory. A non-null failed one is still freed by
    // PQfinish after its message is read.
    if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
        sys::Error e{"postgresql connect: " + scrub(conn != nullptr ? PQerrorMessage(conn) : "out of memory", secrets),
                     0};
        PQfinish(conn);
        return e;
    }
    PQsetNoticeProcessor(conn, quietNotice, nullptr);
    return std::unique_ptr<Connection>(std::make_unique<PostgresConnection>(conn, std::move(secrets)));
}

}  // namespace kelpo::station::sql
