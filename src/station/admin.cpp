/*
 * Opens the station's records store and carries out the backup and restore commands on its SQLite
 * file. openStore uses PostgreSQL when the settings name a database. Otherwise it makes the data
 * directory, takes the server's shared lock on records.lock and copies an older-schema file aside
 * before migrating it. restoreCommand takes the same lock exclusively, so a restore and a serving
 * process exclude each other. Pre-migration and pre-restore copies share DATA/backups, and prune
 * trims only the pre-migration ones.
 */
#include "station/admin.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/sys/unique_fd.hpp"
#include "station/storage/postgres.hpp"
#include "station/storage/schema.hpp"
#include "station/storage/sqlite.hpp"
#include "station/storage/sqlite_files.hpp"

namespace kelpo::station {
namespace {

// Copies made before migrations that are kept; older ones are removed.
constexpr std::size_t kMigrationBackupsKept = 3;

std::string lockFile(const std::string& dataDir) { return dataDir + "/records.lock"; }

// The stamp has fixed-width fields from year down to second, so plain string order of the backup
// names is time order. gmtime_r keeps the stamp independent of the local time zone.
std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char out[32];
    std::strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &tm);
    return out;
}

// The version of the last listed migration is taken as the newest schema this program knows.
int newestVersion() { return migrations().back().version; }

// Creates one level, owner-only. An entry that already exists is accepted, so every backup can
// call this.
sys::Status makeDirectory(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sys::errnoError("mkdir", dir, errno);
    return {};
}

// Run as root on a data directory that belongs to the service's user, SQLite would leave
// root-owned files there (the -shm file, copies) that the service cannot open.
}  // namespace

// Only an effective root user on a directory owned by another user is refused. Root on a
// root-owned directory, and any non-root user, pass. The refusal carries code 0, since no system
// call failed.
sys::Status runAsOwnerOf(const std::string& dataDir, const char* command) {
    struct stat st {};
    if (::stat(dataDir.c_str(), &st) != 0) return sys::errnoError("stat", dataDir, errno);
    if (::geteuid() == 0 && st.st_uid != 0) {
        return sys::Error{std::string("run it as the owner of ") + dataDir + ", e.g. runuser -u kelpo-station -- " +
                              "kelpo-station " + command + " ...",
                          0};
    }
    return {};
}

namespace {

// Only names that start with "records-", contain "-schema-" and end in ".db" are candidates, so
// the "-before-restore" copies are never pruned. With five candidates and three kept, the loop
// unlinks indices 0 and 1 (1 + 3 < 5, 2 + 3 is not), leaving the newest three. Unlink failures are
// ignored.
void prune(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("records-", 0) == 0 && name.find("-schema-") != std::string::npos && name.size() > 3 &&
                name.compare(name.size() - 3, 3, ".db") == 0) {
                names.push_back(name);
            }
        }
        ::closedir(d);
    }
    // The UTC time in the name sorts them oldest first.
    std::sort(names.begin(), names.end());
    for (std::size_t i = 0; i + kMigrationBackupsKept < names.size(); ++i) {
        ::unlink((dir + "/" + names[i]).c_str());
    }
}

// The exit status of a command that failed, with the reason on standard error.
int refuse(const char* command, const std::string& why) {
    // Always returns 1, so a command can end with return refuse(...).
    std::fprintf(stderr, "kelpo-station %s: %s\n", command, why.c_str());
    return 1;
}

// Creates the data directory and its parents (owner-only when created).
sys::Status makeDirectories(const std::string& dir) {
    // Creates each prefix that ends before a slash, then the whole path: for /srv/a/b it tries
    // /srv, /srv/a, /srv/a/b. Starting at index 1 skips the root of an absolute path. Existing
    // parts are accepted, so the stat below is what catches a final part that is not a directory.
    for (std::size_t at = 1; at <= dir.size(); ++at) {
        if (at == dir.size() || dir[at] == '/') {
            const std::string part = dir.substr(0, at);
            if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                return sys::errnoError("mkdir", part, errno);
            }
        }
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return sys::Error{"KELPO_STATION_DATA " + dir + " is not a directory", 0};
    }
    return {};
}

constexpr const char* kUsePgDump = "the records are in PostgreSQL: use pg_dump and pg_restore (see kelpo-station(8))";

}  // namespace

std::string recordsFile(const std::string& dataDir) { return dataDir + "/records.db"; }

// On PostgreSQL the connection text is checked before the pool is built, so a malformed one fails
// here. The pool is given a factory that captures a copy of the text, or of the file path, and the
// connection count. On SQLite the order matters. The directory must exist before the lock file can
// be made in it. The lock is held before the copy, so no restore swaps the file mid-copy. The copy
// is made before migrate changes the file.
sys::Result<std::unique_ptr<Store>> openStore(const Settings& s, const web::Clock& clock, std::size_t connections) {
    std::unique_ptr<sql::Pool> pool;
    if (s.database) {
        // The connection text stays inside the opener; errors come scrubbed of it.
        if (auto st = sql::checkConnectionText(*s.database); !st) return st.error();
        pool = std::make_unique<sql::Pool>(
            sql::Backend::postgresql, [conninfo = *s.database] { return sql::openPostgres(conninfo); }, connections);
    } else {
        if (auto st = makeDirectories(s.dataDir); !st) return st.error();
        if (auto st = holdServerLock(s.dataDir); !st) return st.error();
        // An upgrade's migrations change the file: a copy of it is kept first.
        if (auto st = backupBeforeMigrating(s.dataDir); !st) return st.error();
        const std::string file = recordsFile(s.dataDir);
        pool = std::make_unique<sql::Pool>(
            sql::Backend::sqlite, [file] { return sql::openSqlite(file); }, connections);
    }
    auto store = std::make_unique<Store>(std::move(pool), clock);
    // Migrations run on both backends. A failure is reworded with a prefix but keeps its code.
    auto version = store->migrate();
    if (!version) return sys::Error{"cannot prepare the database: " + version.error().message, version.error().code};
    return store;
}

sys::Status holdServerLock(const std::string& dataDir) {
    const std::string file = lockFile(dataDir);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) return sys::errnoError("open", file, errno);
    // A non-blocking shared lock lets several holders coexist but fails with EWOULDBLOCK while a
    // restore holds it exclusively, which is reported as a running restore. Each call opens a new
    // descriptor that stays open.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return sys::Error{"a restore into " + dataDir + " is running", err};
        return sys::errnoError("lock", file, err);
    }
    return {};  // fd stays open: the lock is held until the process ends
}

// A missing file is a new database and needs no copy. Version 0 (no station schema) and versions
// at or above the newest are left alone. If the newest were 5, a file at version 3 would be copied
// to backups/records-<stamp>-schema-3.db and one at 5 would not.
sys::Status backupBeforeMigrating(const std::string& dataDir) {
    const std::string file = recordsFile(dataDir);
    if (::access(file.c_str(), F_OK) != 0) return {};
    auto version = sqlite_files::schemaVersion(file);
    if (!version) return version.error();
    if (version.value() == 0 || version.value() >= newestVersion()) return {};
    const std::string dir = dataDir + "/backups";
    if (auto st = makeDirectory(dir); !st) return st;
    const std::string copy = dir + "/records-" + utcStamp() + "-schema-" + std::to_string(version.value()) + ".db";
    if (auto st = sqlite_files::backup(file, copy); !st) {
        return sys::Error{"backup before migrating: " + st.error().message, st.error().code};
    }
    prune(dir);
    return {};
}

// The version is read from the destination, so the message reports what was written. A failed read
// prints 0 rather than failing a backup that succeeded.
int backupCommand(const Settings& s, const std::string& dest) {
    if (s.database) return refuse("backup", kUsePgDump);
    if (auto st = runAsOwnerOf(s.dataDir, "backup"); !st) return refuse("backup", st.error().message);
    const std::string file = recordsFile(s.dataDir);
    if (::access(file.c_str(), F_OK) != 0) return refuse("backup", "no records in " + file);
    if (auto st = sqlite_files::backup(file, dest); !st) return refuse("backup", st.error().message);
    auto version = sqlite_files::schemaVersion(dest);
    std::printf("backed up %s to %s (schema version %d)\n", file.c_str(), dest.c_str(), version ? version.value() : 0);
    return 0;
}

// The source is checked before any lock or write: it must hold a station schema no newer than this
// program's and pass sqlite_files::check. Only then is the exclusive lock taken.
int restoreCommand(const Settings& s, const std::string& source) {
    if (s.database) return refuse("restore", kUsePgDump);
    if (auto st = runAsOwnerOf(s.dataDir, "restore"); !st) return refuse("restore", st.error().message);
    auto version = sqlite_files::schemaVersion(source);
    if (!version) return refuse("restore", version.error().message);
    if (version.value() == 0) return refuse("restore", source + " holds no station records");
    if (version.value() > newestVersion()) {
        return refuse("restore", source + " has schema version " + std::to_string(version.value()) +
                                     ", newer than this program's " + std::to_string(newestVersion()) +
                                     ": restoring it would be a downgrade; restore it with the newer kelpo-station"),
               1;
    }
    if (auto st = sqlite_files::check(source); !st) return refuse("restore", st.error().message);

    // The server must not run meanwhile: it holds this lock shared while it serves.
    const std::string lock = lockFile(s.dataDir);
    sys::UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) return refuse("restore", sys::errnoError("open", lock, errno).message);
    // With LOCK_EX | LOCK_NB this fails at once while any server holds the shared lock. The lock
    // is released when fd closes on return.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return refuse("restore", "the station server is running on " + s.dataDir +
                                     " (it holds records.lock): stop it first (systemctl stop kelpo-station)");
    }
    const std::string file = recordsFile(s.dataDir);
    // Stays empty when there was no current file, which leaves out the closing message.
    std::string kept;
    if (::access(file.c_str(), F_OK) == 0) {
        // The records replaced stay beside the backups, in case the wrong file was restored.
        const std::string dir = s.dataDir + "/backups";
        if (auto st = makeDirectory(dir); !st) return refuse("restore", st.error().message);
        kept = dir + "/records-" + utcStamp() + "-before-restore.db";
        if (auto st = sqlite_files::backup(file, kept); !st) return refuse("restore", st.error().message);
    }
    // The copy is built under a side name and renamed into place, so records.db is either the old
    // file or the complete new one. The unlink first clears a leftover from an interrupted
    // restore.
    const std::string incoming = file + ".restoring";
    ::unlink(incoming.c_str());
    if (auto st = sqlite_files::backup(source, incoming); !st) return refuse("restore", st.error().message);
    // Write-ahead logging is set on the copy before it becomes records.db. If that fails, the
    // partial copy is removed.
    if (auto st = sqlite_files::useWriteAheadLog(incoming); !st) {
        ::unlink(incoming.c_str());
        return refuse("restore", st.error().message);
    }
    // The old file's log goes with it: the copy above already holds what it had.
    for (const char* suffix : {"-wal", "-shm"}) ::unlink((file + suffix).c_str());
    if (::rename(incoming.c_str(), file.c_str()) != 0) {
        return refuse("restore", sys::errnoError("rename to", file, errno).message);
    }
    std::printf("restored %s (schema version %d) into %s\n", source.c_str(), version.value(), file.c_str());
    if (!kept.empty()) std::printf("the records it replaced are in %s\n", kept.c_str());
    return 0;
}

}  // namespace kelpo::station
