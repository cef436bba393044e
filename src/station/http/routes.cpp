/*
 * Holds the station's route table, the handlers for records, export, dashboard, health and the
 * static page files, and the function that builds the engine serving them. NewStationEngine adds
 * the Host check, creates the logins over the store's users, and bundles store, site, supervisor
 * and logins into the Services every handler receives. It then installs the table with unrouted as
 * the fallback. Record handlers check the caller's right, read the query or body, call the store
 * and answer JSON, while export streams its answer one record at a time. Page files are served
 * from the page directory only after their path and resolved location are checked.
 */
#include "station/http/routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/sys/log.hpp"
#include "platform/sys/unique_fd.hpp"
#include "platform/web/binding/form.hpp"
#include "station/domain/export.hpp"
#include "station/http/answer.hpp"
#include "station/http/audit_routes.hpp"
#include "station/http/auth_routes.hpp"
#include "station/http/json_body.hpp"
#include "station/http/limit_routes.hpp"
#include "station/http/query.hpp"
#include "station/http/slot_routes.hpp"
#include "station/http/unit_routes.hpp"
#include "station/version.hpp"

namespace kelpo::station {
namespace {

using web::Context;

// Records listed per page when limit is absent, and the largest limit a listing accepts.
constexpr std::int64_t kDefaultLimit = 100;
constexpr std::int64_t kMaxLimit = 1000;
// An export larger than this must be narrowed (dates, limit): an export holds a connection
// and a read snapshot for as long as its client takes to read it.
constexpr std::int64_t kMaxExport = 100000;
// Names the data in the storage error answers.
constexpr std::string_view kRecords = "the records";
// Export bytes handed to the connection at a time.
constexpr std::size_t kExportPiece = 16 * 1024;

void postRecord(const Services& s, Context& ctx, const PathParams& /*params*/) {
    std::string user;
    // The right is checked before the body is read, so nothing of the body is read for a caller
    // that permitted turns away.
    if (!permitted(s, ctx, Action::runUnit, Use::write, &user)) return;
    auto body = readJsonBodyOrAnswer(ctx, kMaxRecordBytes);
    if (!body) return;
    // The record names who ran it by their login, whatever name the client typed.
    if (body->is_object()) (*body)["operator"] = user;
    auto parsed = checkRecord(*body);
    if (const auto* fault = std::get_if<Fault>(&parsed)) {
        sendFault(ctx, *fault);
        return;
    }
    const Record& record = std::get<Record>(parsed);
    auto stored = s.store.put(record);
    if (!stored) {
        sendStorageError(ctx, stored.error(), kRecords);
        return;
    }
    // created true gives 201 with the new record's address; false gives 200 without Location.
    if (stored->created) {
        ctx.setHeader("Location", "/api/records/" + stored->id);
    }
    sendJson(ctx, stored->created ? 201 : 200,
             Json{{"id", stored->id}, {"serial", stored->serial}, {"attempt", stored->attempt}, {"stored", true}});
}

void listRecords(const Services& s, Context& ctx, const PathParams& /*params*/) {
    if (!permitted(s, ctx, Action::readRecords, Use::read)) return;
    Filter f;
    if (auto bad = readFilter(ctx.request(), f, kDefaultLimit, kMaxLimit)) {
        sendFault(ctx, *bad);
        return;
    }
    auto listed = s.store.list(f);
    if (!listed) {
        sendStorageError(ctx, listed.error(), kRecords);
        return;
    }
    Json records = Json::array();
    for (const Summary& r : listed->first) {
        records.push_back({{"id", r.id},
                           {"serial", r.serial},
                           {"attempt", r.attempt},
                           {"verdict", r.verdict},
                           {"station", r.station},
                           {"operator", r.operatorName},
                           {"work_order", r.workOrder},
                           {"node_address", r.nodeAddress},
                           {"started_at", r.startedAt},
                           {"ended_at", r.endedAt},
                           {"server_version", r.serverVersion ? Json(*r.serverVersion) : Json(nullptr)},
                           {"page_version", r.pageVersion ? Json(*r.pageVersion) : Json(nullptr)}});
    }
    // listed holds the page of summaries first and, second, the total the store reports for the
    // filter.
    sendJson(ctx, 200, Json{{"records", std::move(records)}, {"total", listed->second}});
}

void getRecord(const Services& s, Context& ctx, const PathParams& params) {
    if (!permitted(s, ctx, Action::readRecords, Use::read)) return;
    // The pattern /api/records/{id} has one segment, so params holds exactly one value.
    const std::string& id = params.at(0);
    // An id of the wrong shape gets the same 404 as an id that is not stored, without asking the
    // store.
    if (!validId(id)) {
        sendFault(ctx, Fault{404, "no record with that id", "id"});
        return;
    }
    auto found = s.store.find(id);
    if (!found) {
        sendStorageError(ctx, found.error(), kRecords);
        return;
    }
    if (!found.value()) {
        sendFault(ctx, Fault{404, "no record with that id", "id"});
        return;
    }
    sendJsonText(ctx, 200, fullRecordJson(*found.value()));
}

void exportRecords(const Services& s, Context& ctx, const PathParams& /*params*/) {
    if (!permitted(s, ctx, Action::readRecords, Use::read)) return;
    Store& store = s.store;
    auto q = web::parseQuery(ctx.request().rawQuery);
    const std::string* format = q ? q.value().first("format") : nullptr;
    // A query that does not parse gives no format and so gets this 400. Past this check, q holds a
    // value, which is read again below.
    if (format == nullptr || (*format != "csv" && *format != "json" && *format != "junit")) {
        sendFault(ctx, Fault{400, "format must be csv, json or junit", "format"});
        return;
    }
    Filter f;
    // The default limit and the largest one are both kMaxExport, so an explicit limit already
    // bounds the export.
    if (auto bad = readFilter(ctx.request(), f, kMaxExport, kMaxExport)) {
        sendFault(ctx, *bad);
        return;
    }
    // What can fail before the first record is read is answered 500; a failure later cuts
    // the streamed answer short.
    auto reader = store.readDocuments(f);
    if (!reader) {
        sendStorageError(ctx, reader.error(), kRecords);
        return;
    }
    // Without limit, the count is checked: a total of 150000 with offset 20000 leaves 130000,
    // above 100000, and is refused with 422. With offset 60000, the 90000 left pass.
    const bool limited = q.value().first("limit") != nullptr;
    if (!limited) {
        auto total = reader->total();
        if (!total) {
            sendStorageError(ctx, total.error(), kRecords);
            return;
        }
        if (total.value() - f.offset > kMaxExport) {
            sendFault(ctx, Fault{422,
                                 "the selection holds " + std::to_string(total.value()) + " records, more than " +
                                     std::to_string(kMaxExport) + ": narrow it with from, to or limit",
                                 "limit"});
            return;
        }
    }
    ExportFormat kind = ExportFormat::csv;
    std::string type = "text/csv; charset=utf-8";
    std::string ext = "csv";
    StepTotals totals;
    if (*format == "json") {
        kind = ExportFormat::json;
        type = "application/json; charset=utf-8";
        ext = "json";
    } else if (*format == "junit") {
        kind = ExportFormat::junit;
        type = "application/xml; charset=utf-8";
        ext = "xml";
        // JUnit needs the totals of the step verdicts before the first record, because the writer
        // is built with them.
        auto verdicts = reader->stepVerdicts();
        if (!verdicts) {
            sendStorageError(ctx, verdicts.error(), kRecords);
            return;
        }
        totals = totalsOf(verdicts.value());
    }
    std::string name = "station-records";
    if (f.serial) {
        // Only the safe characters of a serial go into the file name.
        std::string safe;
        // Any byte outside A-Z, a-z, 0-9, - and _ becomes _. A serial of "A/B 1" gives
        // station-records-A_B_1.csv, which keeps quotes and path separators out of the header.
        for (const char c : *f.serial) {
            const bool ok =
                (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            safe += ok ? c : '_';
        }
        name += "-" + safe;
    }
    // Status and headers are set before streaming starts. After this point, a storage failure can
    // only end the body early.
    ctx.status(200);
    ctx.setHeader("Content-Type", type);
    ctx.setHeader("Content-Disposition", "attachment; filename=\"" + name + "." + ext + "\"");
    ctx.setHeader("Cache-Control", "no-store");
    // From the database to the socket a record at a time: memory holds one record and one
    // piece of the answer, however large the selection.
    ctx.stream([&reader, kind, totals](web::BodyWriter& out) -> sys::Status {
        ExportWriter writer(kind, totals);
        std::string piece;
        auto read = reader->each([&](const StoredDocument& doc) {
            writer.add(doc, piece);
            // Pieces reach the connection at 16 KiB or more. The remainder is written after finish
            // has added the format's ending.
            if (piece.size() >= kExportPiece) {
                out.write(piece);
                piece.clear();
            }
            return true;
        });
        // A failed read returns without finish, so the answer ends without the format's closing
        // part.
        if (!read) {
            sys::logf("storage: export cut short: %s", read.error().message.c_str());
            return read;
        }
        writer.finish(piece);
        out.write(piece);
        return {};
    });
}

void dashboard(const Services& s, Context& ctx, const PathParams& /*params*/) {
    if (!permitted(s, ctx, Action::readRecords, Use::read)) return;
    Filter f;
    // Only from and to reach the dashboard, but limit and offset are still checked, so a bad one
    // is a 400 here too.
    if (auto bad = readFilter(ctx.request(), f, kDefaultLimit, kMaxLimit)) {
        sendFault(ctx, *bad);
        return;
    }
    auto in = s.store.dashboardInput(f.from, f.to);
    if (!in) {
        sendStorageError(ctx, in.error(), kRecords);
        return;
    }
    sendJsonText(ctx, 200, dashboardJson(computeDashboard(in.value())));
}

void health(const Services& s, Context& ctx, const PathParams& /*params*/) {
    // Health needs no login. If the schema version cannot be read, the answer is 503 with status
    // UNAVAILABLE and schema_version null.
    const std::string_view backend = sql::backendName(s.store.backend());
    auto version = s.store.schemaVersion();
    if (!version) {
        sys::logf("storage: %s", version.error().message.c_str());
        sendJson(ctx, 503,
                 Json{{"status", "UNAVAILABLE"},
                      {"version", kStationVersion},
                      {"backend", backend},
                      {"schema_version", nullptr}});
        return;
    }
    sendJson(
        ctx, 200,
        Json{
            {"status", "OK"}, {"version", kStationVersion}, {"backend", backend}, {"schema_version", version.value()}});
}

std::string contentTypeOf(std::string_view path) {
    const auto dot = path.rfind('.');
    // The extension runs from the last dot and is compared case-sensitively: "a.min.js" gives .js.
    // "page.HTML" or a name without a dot gives empty, which servePage answers with 404.
    const std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot);
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".json" || ext == ".map") return "application/json; charset=utf-8";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    return "";
}

void notFound(Context& ctx) {
    ctx.status(404);
    ctx.setHeader("Content-Type", "text/plain; charset=utf-8");
    ctx.write("404 page not found");
}

// Sends a regular file whole. The file must lie inside root once every link is resolved.
void sendFile(Context& ctx, const std::string& root, const std::string& path, const std::string& type) {
    char resolvedRoot[PATH_MAX];
    char resolved[PATH_MAX];
    // Both paths are resolved through every link and "..", so a link inside the page directory
    // that points out of it is caught below. A missing file does not resolve and is a 404.
    if (::realpath(root.c_str(), resolvedRoot) == nullptr || ::realpath(path.c_str(), resolved) == nullptr) {
        notFound(ctx);
        return;
    }
    // The trailing slash keeps a sibling such as /srv/page2 from passing as inside /srv/page. A
    // root of "/" already ends in one.
    const std::string inside = std::string(resolvedRoot) + (std::string_view(resolvedRoot) == "/" ? "" : "/");
    if (std::string_view(resolved).substr(0, inside.size()) != inside) {
        notFound(ctx);
        return;
    }
    // O_NONBLOCK keeps open from waiting on a FIFO before fstat can turn away anything that is not
    // a regular file.
    sys::UniqueFd fd(::open(resolved, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > kMaxStaticFile) {
        notFound(ctx);
        return;
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // A read error or an early end stops the loop, and the resize below keeps only the bytes
        // read: a file that shrank from 100 to 60 bytes sends 60.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    ctx.status(200);
    ctx.setHeader("Content-Type", type);
    ctx.setHeader("Cache-Control", "no-cache");
    ctx.setHeader("X-Content-Type-Options", "nosniff");
    ctx.write(bytes);
}

// A page file: the path's segments must be plain names (no "..", no hidden files), and
// only the page's kinds of file are served.
void servePage(const Site& site, Context& ctx) {
    std::string path = ctx.request().path;
    // The root path maps to the index page before any check.
    if (path == "/") path = "/index.html";
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos || path.back() == '/') {
        notFound(ctx);
        return;
    }
    // Trace for "/js/app.js": the segments "js" and "app.js" are checked, and then at passes the
    // end. An empty segment from "//", any segment starting with a dot (so ".", ".." and hidden
    // names) or one holding a backslash gets a 404.
    std::size_t at = 1;
    while (at <= path.size()) {
        const auto end = std::min(path.find('/', at), path.size());
        const std::string_view segment(path.data() + at, end - at);
        if (segment.empty() || segment.front() == '.' || segment.find('\\') != std::string_view::npos) {
            notFound(ctx);
            return;
        }
        at = end + 1;
    }
    const std::string type = contentTypeOf(path);
    if (type.empty()) {
        notFound(ctx);
        return;
    }
    // pageDir is joined with the checked path, and sendFile still confirms that the resolved file
    // lies inside pageDir.
    sendFile(ctx, site.pageDir, site.pageDir + path, type);
}

void page(const Services& s, Context& ctx, const PathParams& /*params*/) { servePage(s.site, ctx); }

void chartJs(const Services& s, Context& ctx, const PathParams& /*params*/) {
    const std::string& file = s.site.chartJs;
    const auto slash = file.rfind('/');
    // The file's own directory serves as root, so the check confirms that the resolved file stays
    // in it. A file directly under / uses "/" itself.
    sendFile(ctx, slash == 0 ? "/" : file.substr(0, slash), file, "text/javascript; charset=utf-8");
}

// A request no route takes: the API's 405 (with the methods its path takes) and 404, and
// for the rest the page files (read only).
void unrouted(const Services& s, Context& ctx, const std::string& allow) {
    const web::Request& req = ctx.request();
    const std::string_view path = req.path;
    // Only "/api" and paths under "/api/" get JSON faults; "/apiary" falls through to the page
    // files.
    if (path.substr(0, 5) == "/api/" || path == "/api") {
        if (!allow.empty()) {
            ctx.setHeader("Allow", allow);
            sendFault(ctx, Fault{405, "method " + req.method + " is not allowed here", ""});
            return;
        }
        sendFault(ctx, Fault{404, "no such endpoint", ""});
        return;
    }
    // Other methods on page paths get the plain 404, not a 405.
    if (req.method != "GET" && req.method != "HEAD") {
        notFound(ctx);
        return;
    }
    // A GET or HEAD for a file the table does not list is still served through servePage when its
    // path and type pass the checks.
    servePage(s.site, ctx);
}

}  // namespace

const std::vector<Route>& stationRoutes() {
    // Built once and kept for the program's life, since the no-route handler holds a reference to
    // it. Order matters among routes whose patterns fit the same path, because the first fitting
    // one runs.
    static const std::vector<Route> kRoutes = {
        {"POST", "/api/records", Role::session, "kelpo::station::postRecord", postRecord},
        {"GET", "/api/records", Role::session, "kelpo::station::listRecords", listRecords},
        {"GET", "/api/records/{id}", Role::session, "kelpo::station::getRecord", getRecord},
        {"GET", "/api/export", Role::session, "kelpo::station::exportRecords", exportRecords},
        {"GET", "/api/dashboard", Role::session, "kelpo::station::dashboard", dashboard},
        {"GET", "/api/health", Role::anyone, "kelpo::station::health", health},
        {"GET", "/api/limit-sets", Role::anyone, "kelpo::station::listLimitSets", listLimitSets},
        {"POST", "/api/limit-sets", Role::supervisor, "kelpo::station::postLimitSet", postLimitSet},
        {"GET", "/api/limit-set", Role::anyone, "kelpo::station::getLimitSet", getLimitSet},
        {"POST", "/api/finalize-overrides", Role::supervisor, "kelpo::station::postFinalizeOverride",
         postFinalizeOverride},
        {"GET", "/api/finalize-overrides", Role::session, "kelpo::station::listFinalizeOverrides",
         listFinalizeOverrides},
        {"POST", "/api/finalize-results", Role::session, "kelpo::station::postFinalizeResult", postFinalizeResult},
        {"POST", "/api/set-asides", Role::session, "kelpo::station::postSetAside", postSetAside},
        {"POST", "/api/login", Role::anyone, "kelpo::station::login", login},
        {"POST", "/api/logout", Role::anyone, "kelpo::station::logout", logout},
        {"GET", "/api/session", Role::session, "kelpo::station::session", session},
        {"GET", "/api/audit", Role::session, "kelpo::station::listAudit", listAudit},
        {"GET", "/api/slots", Role::anyone, "kelpo::station::getSlots", getSlots},
        {"POST", "/api/slots", Role::supervisor, "kelpo::station::postSlots", postSlots},
        {"GET", "/", Role::anyone, "kelpo::station::page", page},
        {"GET", "/index.html", Role::anyone, "kelpo::station::page", page},
        {"GET", "/history.html", Role::anyone, "kelpo::station::page", page},
        {"GET", "/dashboard.html", Role::anyone, "kelpo::station::page", page},
        {"GET", "/settings.html", Role::anyone, "kelpo::station::page", page},
        {"GET", "/style.css", Role::anyone, "kelpo::station::page", page},
        {"GET", "/js/{module}", Role::anyone, "kelpo::station::page", page},
        {"GET", "/vendor/chart.js", Role::anyone, "kelpo::station::chartJs", chartJs},
    };
    return kRoutes;
}

std::unique_ptr<web::Engine> NewStationEngine(Store& store, Site site) {
    auto engine = web::Engine::withDefaultSteps();
    engine->setClock(*site.clock);
    // The Host check is added as a step of the engine before the routes are installed.
    engine->use(hostCheck(site.hosts));
    static const Supervisor kNoSupervisor;
    // Without a supervisor from the site, a default-built static one is used, so Services always
    // holds a reference.
    const Supervisor& supervisor = site.supervisor != nullptr ? *site.supervisor : kNoSupervisor;
    Sessions::Options sessions;
    sessions.idle = site.sessionIdle;
    // The logins are built from the site's clock before site is moved into Services below.
    auto logins = std::make_shared<Logins>(store.users(), *site.clock, sessions);
    installRoutes(*engine,
                  std::make_shared<const Services>(Services{store, std::move(site), supervisor, std::move(logins)}),
                  stationRoutes(), unrouted);
    return engine;
}

}  // namespace kelpo::station
