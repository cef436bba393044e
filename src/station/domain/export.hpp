#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "station/storage/store.hpp"

namespace kelpo::station {

// The whole records, each as posted with "attempt", "stored_at", "server_version" and
// "page_version" added (the versions null when not known): the answer of
// GET /api/records/{id} and one element of the JSON export.
std::string fullRecordJson(const StoredDocument& doc);

enum class ExportFormat {
    csv,   // RFC 4180, CRLF line ends: a header line, then one line per step; a record
           // without steps gets one line with the step columns empty
    json,  // an array of full records
    junit  // JUnit XML: one testsuite per record, one testcase per step; FAIL is a failure,
           // ERROR an error, SKIP skipped
};

// The step counts the JUnit root states before its suites.
struct StepTotals {
    std::int64_t tests = 0;
    std::int64_t failures = 0;
    std::int64_t errors = 0;
    std::int64_t skipped = 0;
};

// The totals of steps counted by verdict (as the store counts them for a selection).
StepTotals totalsOf(const std::vector<std::pair<std::string, std::int64_t>>& verdicts);

// Writes an export record by record, so no more than one record is held at a time: each
// call appends the next bytes of the export to out. JUnit needs the selection's totals
// beforehand.
class ExportWriter {
public:
    explicit ExportWriter(ExportFormat format, StepTotals totals = {}) : format_(format), totals_(totals) {}
    void add(const StoredDocument& doc, std::string& out);
    // The end of the export (the whole of it when no record was added).
    void finish(std::string& out);
    // The steps written so far, counted as the JUnit export counts them.
    [[nodiscard]] const StepTotals& written() const noexcept { return written_; }

private:
    void begin(std::string& out);

    ExportFormat format_;
    StepTotals totals_;
    StepTotals written_;
    bool begun_ = false;
};

// Whole exports of documents held in memory, written by the same writer.
std::string exportJson(const std::vector<StoredDocument>& docs);
std::string exportCsv(const std::vector<StoredDocument>& docs);
std::string exportJunit(const std::vector<StoredDocument>& docs);
// The CSV header's columns.
const std::vector<std::string>& csvColumns();

}  // namespace kelpo::station
