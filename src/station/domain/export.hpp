#pragma once

#include <string>
#include <vector>

#include "station/storage/store.hpp"

namespace kelpo::station {

// The whole records, each as posted with "attempt" and "stored_at" added: the answer of
// GET /api/records/{id} and one element of the JSON export.
std::string fullRecordJson(const StoredDocument& doc);

// A JSON array of full records.
std::string exportJson(const std::vector<StoredDocument>& docs);
// CSV (RFC 4180, CRLF line ends): a header line, then one line per step; a record without
// steps gets one line with the step columns empty.
std::string exportCsv(const std::vector<StoredDocument>& docs);
// The CSV header's columns.
const std::vector<std::string>& csvColumns();
// JUnit XML: one testsuite per record, one testcase per step; FAIL is a failure, ERROR an
// error, SKIP skipped.
std::string exportJunit(const std::vector<StoredDocument>& docs);

}  // namespace kelpo::station
