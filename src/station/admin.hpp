#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/sys/error.hpp"
#include "platform/web/clock.hpp"
#include "station/settings.hpp"
#include "station/storage/store.hpp"

namespace kelpo::station {

// The records file of the SQLite backend in a data directory.
std::string recordsFile(const std::string& dataDir);

// A serving station holds a shared lock on DATA/records.lock for as long as it runs; restore
// takes it exclusively, so neither runs while the other does. The lock lives as long as the
// process (the descriptor is never closed).
sys::Status holdServerLock(const std::string& dataDir);

// Before the migrations change an existing SQLite file, a copy of it goes to DATA/backups/
// (records-<UTC time>-schema-<version>.db); the newest few are kept. Nothing is copied for a
// new database or one already at the newest version.
sys::Status backupBeforeMigrating(const std::string& dataDir);

// The database the settings name, at the newest schema: on SQLite the data directory made
// (owner-only), the server lock held shared (so no restore runs meanwhile), a copy kept before
// an upgrade's migrations. What the server and the user commands work on.
sys::Result<std::unique_ptr<Store>> openStore(const Settings& settings, const web::Clock& clock,
                                              std::size_t connections);

// Run as root on a data directory that belongs to the service's user, SQLite would leave
// root-owned files there (the -shm file, copies) that the service cannot open: refused,
// naming the user to run command as.
sys::Status runAsOwnerOf(const std::string& dataDir, const char* command);

// kelpo-station backup DEST / restore SRC, with the server's own settings (the data
// directory; PostgreSQL is refused with the commands to use instead). The exit status.
int backupCommand(const Settings& settings, const std::string& dest);
int restoreCommand(const Settings& settings, const std::string& source);

}  // namespace kelpo::station
