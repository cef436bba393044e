/*
 * Works on an SQLite database file through its own short-lived handles rather than the server's
 * pool: copying it to a new file, reading its schema version, checking its integrity and switching
 * it to write-ahead-log mode. Db holds a handle and any open error. Its single method prepares,
 * steps once and finalizes a statement to give one text value, which every operation uses. backup
 * writes a sibling file, syncs it and renames it into place only while the target name is still
 * free.
 */
#include "station/storage/sqlite_files.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/sys/unique_fd.hpp"

namespace kelpo::station::sqlite_files {
namespace {

// One open database, closed once.
class Db {
public:
    Db(const std::string& file, int flags) {
        if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            // sqlite3_open_v2 may set db_ even when it fails; the destructor closes it in both
            // cases, and closing a null handle does nothing.
            error_ = sys::Error{"open " + file + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory"), 0};
        } else {
            sqlite3_busy_timeout(db_, 5000);
        }
    }
    ~Db() { sqlite3_close_v2(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    [[nodiscard]] const std::optional<sys::Error>& openError() const { return error_; }
    [[nodiscard]] sqlite3* get() const { return db_; }
    [[nodiscard]] sys::Error error(const std::string& what) const { return {what + ": " + sqlite3_errmsg(db_), 0}; }

    // The first column of the first row of a statement, as text ("" for none).
    sys::Result<std::string> single(const char* statement) const {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, statement, -1, &stmt, nullptr) != SQLITE_OK) return error(statement);
        std::string out;
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            const auto* text = sqlite3_column_text(stmt, 0);
            // A NULL value leaves out empty, so NULL and no row both give "".
            if (text != nullptr) out = reinterpret_cast<const char*>(text);
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) return error(statement);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
    std::optional<sys::Error> error_;
};

sys::Status fsyncFile(const std::string& file) {
    sys::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd || ::fsync(fd.get()) != 0) return sys::errnoError("fsync", file, errno);
    return {};
}

}  // namespace

sys::Status backup(const std::string& from, const std::string& to) {
    // Refuses an existing target before any copying; the rename below refuses too if one appears
    // meanwhile.
    if (::access(to.c_str(), F_OK) == 0) return sys::Error{to + " exists already: name a new file", EEXIST};
    Db source(from, SQLITE_OPEN_READWRITE);
    if (source.openError()) return *source.openError();
    const std::string part = to + ".incomplete";
    ::unlink(part.c_str());  // a copy broken off earlier
    {
        Db target(part, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        if (target.openError()) return *target.openError();
        sqlite3_backup* b = sqlite3_backup_init(target.get(), "main", source.get(), "main");
        if (b == nullptr) return target.error("backup " + from);
        // All pages in one step: one read transaction, so one committed state. In write-ahead
        // log mode it does not hold the server's writers back.
        int rc = SQLITE_OK;
        // Up to 100 tries 50 ms apart, about 5 s, while the source is busy or locked; any other
        // result ends the loop.
        for (int tries = 0; tries < 100; ++tries) {
            rc = sqlite3_backup_step(b, -1);
            if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        sqlite3_backup_finish(b);
        // Only SQLITE_DONE means every page was copied; any other code, a last busy included,
        // discards the partial file.
        if (rc != SQLITE_DONE) {
            ::unlink(part.c_str());
            return sys::Error{"backup " + from + ": " + sqlite3_errstr(rc), 0};
        }
        // The copy is one file, readable without the -wal and -shm files beside it.
        if (auto mode = target.single("PRAGMA journal_mode=DELETE"); !mode || mode.value() != "delete") {
            ::unlink(part.c_str());
            return mode ? sys::Error{"backup " + from + ": the copy stays in " + mode.value() + " mode", 0}
                        : mode.error();
        }
    }
    // The contents are synced before the rename makes them visible under the final name.
    if (auto st = fsyncFile(part); !st) return st;
    // RENAME_NOREPLACE fails with EEXIST if a file took the name since the check above, so no
    // existing file is overwritten.
    if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        ::unlink(part.c_str());
        return sys::errnoError("rename to", to, err);
    }
    return {};
}

sys::Result<int> schemaVersion(const std::string& file) {
    // A missing file is reported with its errno rather than as an SQLite open failure.
    if (::access(file.c_str(), F_OK) != 0) return sys::errnoError("open", file, errno);
    Db db(file, SQLITE_OPEN_READONLY);
    if (db.openError()) return *db.openError();
    auto table = db.single("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'");
    if (!table) return sys::Error{file + " is not an SQLite database (" + table.error().message + ")", 0};
    // A database without schema_migrations is at version 0, as is one whose table is empty,
    // through COALESCE.
    if (table.value() == "0") return 0;
    auto version = db.single("SELECT COALESCE(MAX(version), 0) FROM schema_migrations");
    if (!version) return version.error();
    return std::stoi(version.value());
}

sys::Status check(const std::string& file) {
    Db db(file, SQLITE_OPEN_READONLY);
    if (db.openError()) return *db.openError();
    // quick_check answers with the single row "ok" when nothing is wrong; otherwise single reads
    // only the first reported problem.
    auto result = db.single("PRAGMA quick_check");
    if (!result) return result.error();
    if (result.value() != "ok") return sys::Error{file + " is damaged: " + result.value(), 0};
    return {};
}

sys::Status useWriteAheadLog(const std::string& file) {
    Db db(file, SQLITE_OPEN_READWRITE);
    if (db.openError()) return *db.openError();
    auto mode = db.single("PRAGMA journal_mode=WAL");
    if (!mode) return mode.error();
    if (mode.value() != "wal") return sys::Error{file + ": write-ahead log refused (" + mode.value() + ")", 0};
    return {};
}

}  // namespace kelpo::station::sqlite_files
