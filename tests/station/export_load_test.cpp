// A large export through the real kelpo-station on SQLite: 100,000 records streamed from the
// database to the socket, parsed back whole, with the server's memory held to a bound.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include "station/station_harness.hpp"

namespace kelpo::station::test {
namespace {

using namespace std::chrono_literals;

// 100,000 records of 8 steps each make 800,000 step rows, the counts the CSV and JUnit checks
// below expect.
constexpr int kRecords = 100000;
constexpr int kSteps = 8;

// A line of a process's status, in KiB.
long statusKiB(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // rfind at position 0 is a prefix test on "Key:". stol skips the spaces after the colon
        // and stops at the unit, so "VmRSS:  12345 kB" gives 12345. A missing key gives -1.
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

// Writes the records straight into the station's database (as many stations would over
// weeks), each with its steps, in one transaction.
void seed(const std::string& file) {
    sqlite3* db = nullptr;
    // A failed ASSERT here returns from seed only; the record total checked right after seed then
    // fails the test.
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Waits up to 5000 ms on a lock the running station may hold on the file, instead of failing
    // at once.
    sqlite3_busy_timeout(db, 5000);
    // IMMEDIATE takes the write lock at the start, and one transaction holds all 900,000 inserts
    // in a single commit.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_stmt* rec = nullptr;
    sqlite3_stmt* stp = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO records (id, serial, attempt, verdict, station, operator, work_order,"
                                 " node_address, firmware, sn_read, sn_programmed, limit_name, limit_version,"
                                 " started_at, ended_at, started_us, ended_us, stored_at, document) VALUES (?1, ?2,"
                                 " 1, ?3, 'line-1', 'ann', 'WO-7', '127.0.0.1:3000', '01.04.02.1130', ?2, '',"
                                 " 'default', 3, ?4, ?4, ?5, ?5, ?4, ?6)",
                                 -1, &rec, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT INTO steps (record_seq, position, name, value_num, unit, verdict, note,"
                                 " http_status, body) VALUES (?5, ?1, ?2, ?3, 'dBm', ?4, '', 200,"
                                 " '{\"value\":1}')",
                                 -1, &stp, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(db);
    const std::int64_t start = 1797494400000000;  // 2026-12-17T08:00:00Z
    for (int i = 0; i < kRecords; ++i) {
        char id[32], serial[16], when[32];
        std::snprintf(id, sizeof id, "rec-load-%07d", i);
        std::snprintf(serial, sizeof serial, "1%08d", i);
        // Records are one second apart: record 3 starts 3,000,000 µs after start. The same instant
        // fills both the text columns and the microsecond columns.
        const std::int64_t us = start + std::int64_t{i} * 1000000;
        const std::time_t secs = static_cast<std::time_t>(us / 1000000);
        std::tm tm{};
        ::gmtime_r(&secs, &tm);
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
        Json steps = Json::array();
        for (int k = 0; k < kSteps; ++k) {
            // Only the last step of every tenth record (i % 10 == 0) fails, so 10,000 records and
            // 10,000 steps fail; the bindings below repeat these verdicts.
            steps.push_back(step("step_" + std::to_string(k), -50 - k, k == 7 && i % 10 == 0 ? "FAIL" : "PASS", "dBm"));
        }
        const std::string doc = record(id, serial, i % 10 == 0 ? "FAIL" : "PASS", when, steps).dump();
        sqlite3_bind_text(rec, 1, id, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(rec, 2, serial, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(rec, 3, i % 10 == 0 ? "FAIL" : "PASS", -1, SQLITE_STATIC);
        sqlite3_bind_text(rec, 4, when, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(rec, 5, us);
        sqlite3_bind_text(rec, 6, doc.c_str(), static_cast<int>(doc.size()), SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(rec), SQLITE_DONE) << sqlite3_errmsg(db);
        sqlite3_reset(rec);
        // The rowid of the records row just inserted links each of its steps through ?5
        // (record_seq).
        const sqlite3_int64 seq = sqlite3_last_insert_rowid(db);
        for (int k = 0; k < kSteps; ++k) {
            const std::string name = "step_" + std::to_string(k);
            sqlite3_bind_int(stp, 1, k);
            sqlite3_bind_text(stp, 2, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(stp, 3, -50.0 - k);
            sqlite3_bind_text(stp, 4, k == 7 && i % 10 == 0 ? "FAIL" : "PASS", -1, SQLITE_STATIC);
            sqlite3_bind_int64(stp, 5, seq);
            ASSERT_EQ(sqlite3_step(stp), SQLITE_DONE) << sqlite3_errmsg(db);
            sqlite3_reset(stp);
        }
    }
    sqlite3_finalize(rec);
    sqlite3_finalize(stp);
    ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Sends the export request on its own connection with the test session's headers, and allows two
// minutes for the whole streamed answer.
std::optional<e2e::Response> exportOf(const Station& station, const std::string& format) {
    e2e::Client c(station.port());
    c.send("GET /api/export?format=" + format + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + station.sessionHeaders() + "\r\n");
    return c.read(120s);
}

TEST(ExportLoad, HundredThousandRecordsStreamWithinABoundAndParseBack) {
    Station station(Backend::sqlite);
    seed(station.dataDir() + "/records.db");
    // Confirms the station sees the rows written behind its back before any export; limit=1 keeps
    // the answer small.
    ASSERT_EQ(station.getJson("/api/records?limit=1")["total"], kRecords);
    const pid_t pid = station.process().pid();
    // A sanitizer's shadow memory shows as a huge virtual size, and its allocator keeps freed
    // memory in quarantine: the bound means nothing there, and the export takes minutes.
    if (statusKiB(pid, "VmSize") > (64L << 30) / 1024) {
        GTEST_SKIP() << "the memory bound is not measurable under a sanitizer";
    }
    // Resident memory before any export, the base the peak is compared with.
    const long idle = statusKiB(pid, "VmRSS");

    auto csv = exportOf(station, "csv");
    ASSERT_TRUE(csv);
    ASSERT_EQ(csv->status, 200);
    EXPECT_EQ(csv->header("Transfer-Encoding"), "chunked");
    // A chunked answer carries no Content-Length, so the test expects that header to read as
    // empty.
    EXPECT_EQ(csv->header("Content-Length"), "");
    const auto rows = parseCsv(csv->body);
    // One header row plus one row per step: 1 + 100,000 × 8 = 800,001.
    ASSERT_EQ(rows.size(), 1U + std::size_t{kRecords} * kSteps);
    EXPECT_EQ(rows[1][0], "rec-load-0099999");  // newest first
    EXPECT_EQ(rows.back()[0], "rec-load-0000000");
    // Drops this process's copy of the body before the next export is read.
    csv.reset();

    auto json = exportOf(station, "json");
    ASSERT_TRUE(json);
    ASSERT_EQ(json->status, 200);
    const Json all = Json::parse(json->body, nullptr, false);
    ASSERT_TRUE(all.is_array());
    EXPECT_EQ(all.size(), std::size_t{kRecords});
    json.reset();

    auto junit = exportOf(station, "junit");
    ASSERT_TRUE(junit);
    ASSERT_EQ(junit->status, 200);
    // The summary counts are searched in the text up to the first line end at or after offset 40.
    const std::string head = junit->body.substr(0, junit->body.find('\n', 40));
    // 800,000 tests is 100,000 × 8 steps; 10,000 failures is the last step of each tenth record.
    EXPECT_NE(head.find("tests=\"800000\" failures=\"10000\" errors=\"0\" skipped=\"0\""), std::string::npos) << head;
    std::size_t suites = 0;
    // The space after the name keeps an enclosing <testsuites element out of the count, which must
    // be one suite per record.
    for (auto at = junit->body.find("<testsuite "); at != std::string::npos;
         at = junit->body.find("<testsuite ", at + 1)) {
        ++suites;
    }
    EXPECT_EQ(suites, std::size_t{kRecords});
    junit.reset();

    // The bound of the target; the figures themselves are measured by make bench.
    const long peak = statusKiB(pid, "VmHWM");
    std::printf("after all: rss %ld anon %ld file %ld hwm %ld KiB\n", statusKiB(pid, "VmRSS"),
                statusKiB(pid, "RssAnon"), statusKiB(pid, "RssFile"), peak);
    EXPECT_LT(peak - idle, 64L * 1024) << "peak " << peak << " KiB against " << idle << " KiB idle";
    // The station must still answer after the three large exports.
    EXPECT_EQ(station.getJson("/api/health")["status"], "OK");
}

}  // namespace
}  // namespace kelpo::station::test
