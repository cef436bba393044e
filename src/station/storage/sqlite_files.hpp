#pragma once

#include <string>

#include "platform/sys/error.hpp"

namespace kelpo::station::sqlite_files {

// Copies the SQLite database `from` into the new file `to` with SQLite's online backup: one
// committed state, taken while a server goes on writing. The copy is a single file (rollback
// journal, not write-ahead log), written under a temporary name beside `to` and renamed into
// place, so a crash never leaves a half copy under the name. An existing `to` is refused.
sys::Status backup(const std::string& from, const std::string& to);

// The schema version noted in a records file (0 when it has no migrations table yet), read
// without changing the file. An error when it is missing or no SQLite database.
sys::Result<int> schemaVersion(const std::string& file);

// PRAGMA quick_check of a file, read-only: an error naming the first fault.
sys::Status check(const std::string& file);

// Makes a file copied by backup() the server's records file: write-ahead log again.
sys::Status useWriteAheadLog(const std::string& file);

}  // namespace kelpo::station::sqlite_files
