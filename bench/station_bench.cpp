// The station server's store under a factory's volume: records stored per second, the
// history of one unit among a million records, and the dashboard of a 10,000-unit shift,
// on SQLite and on PostgreSQL. A plain timer program (the figures are of whole operations
// on a large database, not of a loop): prints a table, or JSON lines with --json.
//
//   station_bench [--records N] [--shift-units N] [--backend sqlite|postgresql|both] [--json]
//
// PostgreSQL: a server of its own, started like the tests' one (as nobody in a private
// directory), with PostgreSQL's durable settings; or the one KELPO_BENCH_DATABASE names.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/domain/dashboard.hpp"
#include "station/domain/record.hpp"
#include "station/domain/time_text.hpp"
#include "station/postgres_server.hpp"
#include "station/storage/postgres.hpp"
#include "station/storage/schema.hpp"
#include "station/storage/sqlite.hpp"
#include "station/storage/store.hpp"

namespace {

using namespace kelpo::station;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// Defaults give a million filler records and a 10,000-unit shift, measured on both backends;
// benchMain changes them from the command line.
struct Options {
    long records = 1000000;
    long shiftUnits = 10000;
    bool sqlite = true;
    bool postgresql = true;
    bool json = false;
};

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes the samples by value and sorts the copy, then picks the nearest rank by rounding p * (n -
// 1). For 400 samples at 0.99 that is 395.01, so index 395; for 7 samples at 0.5 it is index 3,
// the middle one.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const auto at = static_cast<std::size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
    return v[std::min(at, v.size() - 1)];
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "station_bench: %s\n", what.c_str());
    std::exit(1);
}

// Unwraps a Result or ends the run through die with the label and the error's message, so the
// steps below need no error branches.
template <class T>
T must(kelpo::sys::Result<T> r, const char* what) {
    if (!r) die(std::string(what) + ": " + r.error().message);
    return std::move(r.value());
}

// The filler: N records of N/2 units (each tested twice), one every 30 s before the shift,
// two steps each, written by SQL inside the database (the schema's own tables and indexes).
void fill(kelpo::station::sql::Connection& c, long n, Micros start) {
    // The same insert is written in each backend's dialect. SQLite numbers the rows with a
    // recursive CTE and PostgreSQL with generate_series; both yield i = 0 to n - 1, with $1 = n
    // and $2 = start.
    const bool lite = c.backend() == sql::Backend::sqlite;
    const std::string source = lite
                                   ? "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $1 - 1) "
                                   : "WITH n(i) AS (SELECT generate_series(0, $1::bigint - 1)) ";
    const std::string id = lite ? "printf('fill-%08d', i)" : "'fill-' || lpad(i::text, 8, '0')";
    // i / 2 gives rows 2k and 2k + 1 the same serial, and attempt i % 2 + 1 numbers them 1 and 2.
    // So a history query for a filler serial finds two records.
    const std::string serial = lite ? "printf('F%07d', i / 2)" : "'F' || lpad((i / 2)::text, 7, '0')";
    const std::string workOrder = lite ? "printf('WO-%d', i / 5000)" : "'WO-' || (i / 5000)::text";
    // Each record starts 30 s after the previous one (30,000,000 µs) and ends 60 s after its own
    // start. i % 7 = 0 marks one record in seven as FAIL.
    const std::string at = lite ? "$2 + i * 30000000" : "$2::bigint + i * 30000000";
    // The whole fill runs in one transaction, committed once below, rather than one commit per
    // row.
    if (auto st = c.begin(); !st) die(st.error().message);
    must(c.query(source +
                     "INSERT INTO records (id, serial, attempt, verdict, station, operator, work_order, node_address,"
                     " firmware, sn_read, sn_programmed, limit_name, limit_version, started_at, ended_at, started_us,"
                     " ended_us, stored_at, document) SELECT " +
                     id + ", " + serial +
                     ", i % 2 + 1, CASE WHEN i % 7 = 0 THEN 'FAIL' ELSE 'PASS' END, 'line-1',"
                     " 'bench', " +
                     workOrder +
                     ", '127.0.0.1:3000', '01.04.02.1130', '', '', 'default', 1,"
                     " '2026-01-01T00:00:00Z', '2026-01-01T00:01:00Z', " +
                     at + ", " + at +
                     " + 60000000,"
                     " '2026-01-01T00:01:00.000Z', '{}' FROM n",
                 {std::int64_t{n}, std::int64_t{start}}),
         "fill records");
    for (const auto& [pos, step] : {std::pair{0, "'wifi_signal', -40.0 - (seq % 40), 'dBm', -75, -10"},
                                    std::pair{1, "'temperature', 20.0 + (seq % 15), 'C', 5, 50"}}) {
        // Every row in records at this point gets both steps. seq % 40 keeps the signals within
        // -40 to -79 dBm, and seq % 15 keeps the temperatures within 20 to 34.
        must(c.query("INSERT INTO steps (record_seq, position, name, value_num, unit, low, high, verdict, note, body)"
                     " SELECT seq, " +
                         std::to_string(pos) + ", " + step + ", 'PASS', '', '' FROM records",
                     {}),
             "fill steps");
    }
    if (auto st = c.commit(); !st) die(st.error().message);
    // ANALYZE runs after the commit so the planner's statistics describe the filled tables before
    // any timed query. On PostgreSQL it names the two tables written.
    if (lite) {
        must(c.query("ANALYZE", {}), "analyze");
    } else {
        must(c.query("ANALYZE records", {}), "analyze");
        must(c.query("ANALYZE steps", {}), "analyze");
    }
}

// One shift record as the page posts it: ten steps with their answers.
std::string shiftRecord(long unit, int attempt, Micros started, bool pass) {
    // Step i runs from t(i) to t(i + 1) seconds after the start, and the record as a whole runs
    // from t(0) to t(11).
    const auto t = [&](long s) { return formatMillis(started + s * 1000000); };
    const char* names[] = {"ping",        "serial_number",     "serial_program", "serial_readback", "firmware",
                           "wifi_signal", "connectivity_mode", "ble_signal",     "temperature",     "clock_offset"};
    Json steps = Json::array();
    for (int i = 0; i < 10; ++i) {
        Json s{{"name", names[i]},   {"value", nullptr},
               {"unit", ""},         {"low", nullptr},
               {"high", nullptr},    {"pattern", nullptr},
               {"verdict", "PASS"},  {"note", ""},
               {"http_status", 200}, {"body", "{\"data\":\"OK\"}"},
               {"started_at", t(i)}, {"ended_at", t(i + 1)},
               {"attempt", 1}};
        // Unit-dependent values that stay inside their limits. For unit 42: wifi -47 within
        // -75..-10, BLE -77 within -90..0, temperature 26 within 5..50, clock offset 0 within
        // -2..2.
        if (i == 5) s.update({{"value", -40 - unit % 35}, {"unit", "dBm"}, {"low", -75}, {"high", -10}});
        if (i == 7) s.update({{"value", -60 - unit % 25}, {"unit", "dBm"}, {"low", -90}, {"high", 0}});
        if (i == 8) s.update({{"value", 20 + unit % 12}, {"unit", "\u00b0C"}, {"low", 5}, {"high", 50}});
        if (i == 9) s.update({{"value", (unit % 5) - 2}, {"unit", "s"}, {"low", -2}, {"high", 2}});
        // The serial is "2" followed by 100000000 + unit, so unit 42 gives 2100000042. The history
        // queries below rebuild exactly this form.
        if (i == 1) s["value"] = "2" + std::to_string(100000000 + unit);
        steps.push_back(s);
    }
    // A failing attempt puts -82 into the wifi step, below its low limit of -75, and marks both
    // that step and the record FAIL.
    if (!pass) {
        steps[5]["verdict"] = "FAIL";
        steps[5]["value"] = -82;
        steps[5]["note"] = "below -75 dBm";
    }
    // The id is shift-<unit>-<attempt>, unique per attempt. The unit number spreads records over
    // line-0 to line-3 and four node addresses.
    Json r{{"id", "shift-" + std::to_string(unit) + "-" + std::to_string(attempt)},
           {"serial", "2" + std::to_string(100000000 + unit)},
           {"station", "line-" + std::to_string(unit % 4)},
           {"operator", "ann"},
           {"work_order", "WO-SHIFT"},
           {"node_address", "192.0.2." + std::to_string(10 + unit % 4) + ":3000"},
           {"firmware", "01.04.02.1130"},
           {"sn_read", "2" + std::to_string(100000000 + unit)},
           {"sn_programmed", ""},
           {"limit_set", {{"name", "default"}, {"version", 3}}},
           {"started_at", t(0)},
           {"ended_at", t(11)},
           {"verdict", pass ? "PASS" : "FAIL"},
           {"steps", std::move(steps)}};
    return r.dump();
}

// The measured figures for one backend. records counts the filler plus the stored shift records.
struct Figures {
    std::string backend;
    long records = 0;
    double fillSeconds = 0;
    long stored = 0;
    double storePerSecond = 0;
    double historyMedianMs = 0;
    double historyP99Ms = 0;
    double dashboardMedianMs = 0;
    double dashboardMaxMs = 0;
    long shiftUnits = 0;
    long shiftRecords = 0;
};

// The order is fixed: migrate, fill, store the shift, then time the history and dashboard queries
// against the full tables.
Figures run(const std::string& backendName, sql::Backend backend, const sql::Opener& open, const Options& o) {
    Figures f;
    f.backend = backendName;
    // Records are stored through the Store over a pool of eight connections. The fill below
    // instead uses a connection of its own, closed when its block ends and before the shift is
    // timed.
    Store store(std::make_unique<sql::Pool>(backend, open, 8));
    must(store.migrate(), "migrate");
    const Micros shiftStart = *parseRfc3339("2026-12-17T06:00:00Z");
    // The last filler record starts at fillStart + (records - 1) * 30 s, which is one hour and 30
    // s before the shift, and ends 30 s later. So no filler record falls inside the dashboard's
    // window.
    const Micros fillStart = shiftStart - static_cast<Micros>(o.records) * 30000000 - 3600000000LL;
    {
        auto c = must(open(), "open");
        const auto t = Clock::now();
        fill(*c, o.records, fillStart);
        f.fillSeconds = msSince(t) / 1000;
    }
    // The shift: every unit once, every 20th again after a failure; one record per
    // transaction, as the server stores them.
    const Micros shiftLength = 8LL * 3600 * 1000000;
    std::vector<std::string> bodies;
    for (long u = 0; u < o.shiftUnits; ++u) {
        // Units are spread evenly over the eight hours. The multiplication comes before the
        // division so no precision is lost; 8 h in µs times 10,000 is about 2.9e14, well inside
        // int64.
        const Micros at = shiftStart + shiftLength * u / o.shiftUnits;
        // Every 20th unit fails first and passes 120 s later. For 10,000 units that gives 500
        // reruns, so 10,500 records.
        const bool rerun = u % 20 == 0;
        bodies.push_back(shiftRecord(u, 1, at, !rerun));
        if (rerun) bodies.push_back(shiftRecord(u, 2, at + 120000000, true));
    }
    std::vector<Record> records;
    records.reserve(bodies.size());
    for (const auto& b : bodies) {
        // The bodies go through the same parser as a posted record, and any refusal ends the run.
        auto parsed = parseRecord(b);
        if (auto* bad = std::get_if<Fault>(&parsed)) die("shift record refused: " + bad->message);
        records.push_back(std::move(std::get<Record>(parsed)));
    }
    // Records are stored in start order. A rerun, 120 s after its unit, sorts after the roughly 41
    // units that follow it at 2.88 s apart.
    std::sort(records.begin(), records.end(),
              [](const Record& a, const Record& b) { return a.startedUs < b.startedUs; });
    const auto t = Clock::now();
    for (const auto& r : records) {
        auto s = must(store.put(r), "store");
        // put reports created = false for an id the store already holds, and this ends the run.
        if (!s.created) die("a shift record was already stored");
    }
    const double seconds = msSince(t) / 1000;
    f.stored = static_cast<long>(records.size());
    f.storePerSecond = static_cast<double>(records.size()) / seconds;
    f.records = o.records + f.stored;
    f.shiftUnits = o.shiftUnits;
    f.shiftRecords = f.stored;

    // History of one unit: filler units and shift units, picked at random.
    std::mt19937 rng(17);
    std::vector<double> history;
    for (int i = 0; i < 400; ++i) {
        Filter filter;
        char serial[32];
        // Even samples ask for a filler serial in the fill's F%07d form, among records / 2 units.
        // Odd samples ask for a shift serial, so the 400 samples split 200 and 200.
        if (i % 2 == 0) {
            std::snprintf(serial, sizeof serial, "F%07ld",
                          static_cast<long>(rng() % static_cast<unsigned>(o.records / 2)));
        } else {
            std::snprintf(serial, sizeof serial, "2%ld",
                          100000000 + static_cast<long>(rng() % static_cast<unsigned>(o.shiftUnits)));
        }
        filter.serial = serial;
        const auto h = Clock::now();
        auto listed = must(store.list(filter), "history");
        history.push_back(msSince(h));
        // The second member of the list result must be at least 1. A serial that matches nothing
        // would otherwise time an empty lookup.
        if (listed.second < 1) die(std::string("no history for ") + serial);
    }
    f.historyMedianMs = percentile(history, 0.5);
    f.historyP99Ms = percentile(history, 0.99);

    // The shift's dashboard, as the endpoint computes it (JSON text included).
    std::vector<double> dash;
    // Seven full runs, each time the query, the aggregation and the JSON text together.
    for (int i = 0; i < 7; ++i) {
        const auto d = Clock::now();
        auto in = must(store.dashboardInput(shiftStart, shiftStart + shiftLength), "dashboard");
        const Dashboard figures = computeDashboard(in);
        const std::string text = dashboardJson(figures);
        dash.push_back(msSince(d));
        // 10,500 records of 10,000 units must count as 10,000, so a count of records rather than
        // units ends the run.
        if (figures.units != o.shiftUnits || text.empty())
            die("dashboard counted " + std::to_string(figures.units) + " units");
    }
    f.dashboardMedianMs = percentile(dash, 0.5);
    f.dashboardMaxMs = *std::max_element(dash.begin(), dash.end());
    return f;
}

// JSON prints one line per backend with every figure. The table row holds the eight columns of the
// header printed in benchMain.
void print(const Figures& f, bool json) {
    if (json) {
        Json j{{"backend", f.backend},
               {"records", f.records},
               {"fill_seconds", f.fillSeconds},
               {"stored", f.stored},
               {"store_per_second", f.storePerSecond},
               {"history_median_ms", f.historyMedianMs},
               {"history_p99_ms", f.historyP99Ms},
               {"dashboard_median_ms", f.dashboardMedianMs},
               {"dashboard_max_ms", f.dashboardMaxMs},
               {"shift_units", f.shiftUnits},
               {"shift_records", f.shiftRecords}};
        std::printf("%s\n", j.dump().c_str());
    } else {
        std::printf("| %s | %ld | %.1f | %.0f | %.2f | %.2f | %.1f | %.1f |\n", f.backend.c_str(), f.records,
                    f.fillSeconds, f.storePerSecond, f.historyMedianMs, f.historyP99Ms, f.dashboardMedianMs,
                    f.dashboardMaxMs);
    }
    // Flushed at once, so a backend's line appears before the next backend's long fill starts.
    std::fflush(stdout);
}

}  // namespace

int benchMain(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the next argument by advancing i, so the outer loop does not read the value
        // again as an option. A missing value ends the run.
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) die(a + " needs a value");
            return argv[++i];
        };
        if (a == "--records")
            o.records = std::stol(value());
        else if (a == "--shift-units")
            o.shiftUnits = std::stol(value());
        else if (a == "--json")
            o.json = true;
        else if (a == "--backend") {
            const std::string b = value();
            o.sqlite = b == "sqlite" || b == "both";
            o.postgresql = b == "postgresql" || b == "both";
        } else {
            die("usage: station_bench [--records N] [--shift-units N] [--backend sqlite|postgresql|both] [--json]");
        }
    }
    // A single record would make records / 2 zero, and zero shift units would make the shift
    // spacing and the rng modulus divide by zero.
    if (o.records < 2 || o.shiftUnits < 1) die("--records must be 2 or more, --shift-units 1 or more");
    if (!o.json) {
        std::printf(
            "| backend | records | fill s | stored/s | history median ms | history p99 ms | "
            "shift dashboard median ms | max ms |\n|---|---|---|---|---|---|---|---|\n");
    }
    if (o.sqlite) {
        // The process id in the directory name keeps runs from sharing a database file.
        const std::string dir =
            std::filesystem::temp_directory_path() / ("kelpo-station-bench." + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const std::string file = dir + "/records.db";
        print(run(
                  "sqlite", sql::Backend::sqlite, [file] { return sql::openSqlite(file); }, o),
              o.json);
        // With KELPO_BENCH_KEEP set, the database file stays and its path is printed; otherwise
        // the directory is removed.
        if (std::getenv("KELPO_BENCH_KEEP") != nullptr) {
            std::fprintf(stderr, "kept %s\n", file.c_str());
        } else {
            std::filesystem::remove_all(dir);
        }
    }
    if (o.postgresql) {
        std::string conninfo;
        // A non-empty KELPO_BENCH_DATABASE is used as the connection string as it stands.
        // Otherwise the shared server is started after KELPO_PG_DURABLE is set, and a new database
        // is created on it.
        if (const char* set = std::getenv("KELPO_BENCH_DATABASE"); set != nullptr && set[0] != '\0') {
            conninfo = set;
        } else {
            ::setenv("KELPO_PG_DURABLE", "1", 1);
            auto* server = kelpo::station::test::PostgresServer::shared();
            if (server == nullptr)
                die("PostgreSQL could not be started: " + kelpo::station::test::PostgresServer::why());
            conninfo = server->createDatabase();
        }
        print(run(
                  "postgresql", sql::Backend::postgresql, [conninfo] { return sql::openPostgres(conninfo); }, o),
              o.json);
    }
    return 0;
}

// An exception (a bad number after --records, a failed file operation) ends the run with
// its reason.
int main(int argc, char** argv) {
    // std::stol and the filesystem calls throw, and die turns the exception into a message and
    // exit status 1.
    try {
        return benchMain(argc, argv);
    } catch (const std::exception& e) {
        die(e.what());
    }
}
