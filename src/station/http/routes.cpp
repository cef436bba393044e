#include "station/http/routes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/sys/log.hpp"
#include "platform/sys/unique_fd.hpp"
#include "platform/web/binding/form.hpp"
#include "station/domain/export.hpp"
#include "station/domain/limits.hpp"

namespace kelpo::station {
namespace {

using Json = nlohmann::ordered_json;
using web::Context;

constexpr std::int64_t kDefaultLimit = 100;
constexpr std::int64_t kMaxLimit = 1000;
// An export larger than this must be narrowed (dates, limit): it is built in memory.
constexpr std::int64_t kMaxExport = 100000;

void sendJson(Context& ctx, int code, const std::string& body) {
    ctx.status(code);
    ctx.setHeader("Content-Type", "application/json; charset=utf-8");
    ctx.setHeader("Cache-Control", "no-store");
    ctx.write(body);
}

void sendError(Context& ctx, int code, const std::string& message, const std::string& field) {
    Json j{{"error", message}, {"field", field}};
    sendJson(ctx, code, j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// A storage failure: logged (the message never holds the connection text), answered 500.
void sendStorageError(Context& ctx, const sys::Error& e) {
    sys::logf("storage: %s", e.message.c_str());
    sendError(ctx, 500, "the records could not be read or stored", "");
}

struct Bad {
    std::string message;
    std::string field;
};

// Reads the selection from the query: serial, from, to, verdict, work_order, limit, offset.
std::optional<Bad> readFilter(const web::Request& req, Filter& f, std::int64_t defaultLimit, std::int64_t maxLimit) {
    auto q = web::parseQuery(req.rawQuery);
    if (!q) {
        return Bad{"the query cannot be read: " + q.error().message, "query"};
    }
    const web::FormValues& v = q.value();
    if (const auto* s = v.first("serial")) {
        if (s->empty() || s->size() > 64) return Bad{"serial must be 1 to 64 characters", "serial"};
        f.serial = *s;
    }
    if (const auto* s = v.first("work_order")) {
        if (s->size() > 1024) return Bad{"work_order is too long", "work_order"};
        f.workOrder = *s;
    }
    if (const auto* s = v.first("verdict")) {
        if (*s != "PASS" && *s != "FAIL") return Bad{"verdict must be PASS or FAIL", "verdict"};
        f.verdict = *s;
    }
    for (const auto& [key, out] : {std::pair{"from", &f.from}, std::pair{"to", &f.to}}) {
        if (const auto* s = v.first(key)) {
            const auto t = parseRfc3339(*s);
            if (!t) return Bad{std::string(key) + " must be an RFC 3339 date and time", key};
            *out = *t;
        }
    }
    const auto number = [&](const char* key, std::int64_t min, std::int64_t max,
                            std::int64_t& out) -> std::optional<Bad> {
        const auto* s = v.first(key);
        if (s == nullptr) return std::nullopt;
        if (s->empty() || s->size() > 12 || s->find_first_not_of("0123456789") != std::string::npos ||
            std::stoll(*s) < min || std::stoll(*s) > max) {
            return Bad{
                std::string(key) + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max),
                key};
        }
        out = std::stoll(*s);
        return std::nullopt;
    };
    f.limit = defaultLimit;
    if (auto bad = number("limit", 1, maxLimit, f.limit)) return bad;
    if (auto bad = number("offset", 0, INT32_MAX, f.offset)) return bad;
    return std::nullopt;
}

// Reads and drops what is left of a body, up to 64 MiB; true when it ended.
bool drainBody(web::BodySource& body) {
    constexpr std::size_t kDrainLimit = std::size_t{64} << 20;
    char buf[64 * 1024];
    for (std::size_t total = 0; total < kDrainLimit;) {
        auto n = body.read(buf, sizeof buf);
        if (!n) return false;
        if (n.value() == 0) return true;
        total += n.value();
    }
    return false;
}

void postRecord(Store& store, Context& ctx) {
    const std::string_view type = ctx.header("Content-Type");
    auto media = web::parseMediaType(type);
    if (type.empty() || !media || media.value().type != "application/json") {
        sendError(ctx, 415, "the body must be application/json", "");
        return;
    }
    auto body = web::readBodyLimited(ctx.body(), kMaxRecordBytes);
    if (!body) {
        if (body.error().message.find("too large") != std::string::npos) {
            // The rest is read and dropped (up to a bound), so a client still sending gets
            // the answer instead of a reset; past the bound the connection closes.
            if (!drainBody(ctx.body())) ctx.setCloseAfter(true);
            sendError(ctx, 413, "the body is larger than " + std::to_string(kMaxRecordBytes >> 20) + " MiB", "");
        } else {
            ctx.setCloseAfter(true);
            sendError(ctx, 400, "the body could not be read", "");
        }
        return;
    }
    auto parsed = parseRecord(body.value());
    if (const auto* bad = std::get_if<Invalid>(&parsed)) {
        sendError(ctx, bad->status, bad->message, bad->field);
        return;
    }
    const Record& record = std::get<Record>(parsed);
    auto stored = store.put(record);
    if (!stored) {
        sendStorageError(ctx, stored.error());
        return;
    }
    Json j{{"id", stored->id}, {"serial", stored->serial}, {"attempt", stored->attempt}, {"stored", true}};
    if (stored->created) {
        ctx.setHeader("Location", "/api/records/" + stored->id);
    }
    sendJson(ctx, stored->created ? 201 : 200, j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void listRecords(Store& store, Context& ctx) {
    Filter f;
    if (auto bad = readFilter(ctx.request(), f, kDefaultLimit, kMaxLimit)) {
        sendError(ctx, 400, bad->message, bad->field);
        return;
    }
    auto listed = store.list(f);
    if (!listed) {
        sendStorageError(ctx, listed.error());
        return;
    }
    Json records = Json::array();
    for (const Summary& s : listed->first) {
        records.push_back({{"id", s.id},
                           {"serial", s.serial},
                           {"attempt", s.attempt},
                           {"verdict", s.verdict},
                           {"station", s.station},
                           {"operator", s.operatorName},
                           {"work_order", s.workOrder},
                           {"node_address", s.nodeAddress},
                           {"started_at", s.startedAt},
                           {"ended_at", s.endedAt}});
    }
    Json j{{"records", std::move(records)}, {"total", listed->second}};
    sendJson(ctx, 200, j.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void getRecord(Store& store, Context& ctx, const std::string& id) {
    if (!validId(id)) {
        sendError(ctx, 404, "no record with that id", "id");
        return;
    }
    auto found = store.find(id);
    if (!found) {
        sendStorageError(ctx, found.error());
        return;
    }
    if (!found.value()) {
        sendError(ctx, 404, "no record with that id", "id");
        return;
    }
    sendJson(ctx, 200, fullRecordJson(*found.value()));
}

void exportRecords(Store& store, Context& ctx) {
    auto q = web::parseQuery(ctx.request().rawQuery);
    const std::string* format = q ? q.value().first("format") : nullptr;
    if (format == nullptr || (*format != "csv" && *format != "json" && *format != "junit")) {
        sendError(ctx, 400, "format must be csv, json or junit", "format");
        return;
    }
    Filter f;
    if (auto bad = readFilter(ctx.request(), f, kMaxExport, kMaxExport)) {
        sendError(ctx, 400, bad->message, bad->field);
        return;
    }
    const bool limited = q.value().first("limit") != nullptr;
    if (!limited) {
        auto total = store.count(f);
        if (!total) {
            sendStorageError(ctx, total.error());
            return;
        }
        if (total.value() - f.offset > kMaxExport) {
            sendError(ctx, 422,
                      "the selection holds " + std::to_string(total.value()) + " records, more than " +
                          std::to_string(kMaxExport) + ": narrow it with from, to or limit",
                      "limit");
            return;
        }
    }
    auto docs = store.documents(f);
    if (!docs) {
        sendStorageError(ctx, docs.error());
        return;
    }
    std::string body, type, ext;
    if (*format == "csv") {
        body = exportCsv(docs.value());
        type = "text/csv; charset=utf-8";
        ext = "csv";
    } else if (*format == "json") {
        body = exportJson(docs.value());
        type = "application/json; charset=utf-8";
        ext = "json";
    } else {
        body = exportJunit(docs.value());
        type = "application/xml; charset=utf-8";
        ext = "xml";
    }
    std::string name = "station-records";
    if (f.serial) {
        // Only the safe characters of a serial go into the file name.
        std::string safe;
        for (const char c : *f.serial) {
            const bool ok =
                (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            safe += ok ? c : '_';
        }
        name += "-" + safe;
    }
    ctx.status(200);
    ctx.setHeader("Content-Type", type);
    ctx.setHeader("Content-Disposition", "attachment; filename=\"" + name + "." + ext + "\"");
    ctx.setHeader("Cache-Control", "no-store");
    ctx.write(body);
}

void dashboard(Store& store, Context& ctx) {
    Filter f;
    if (auto bad = readFilter(ctx.request(), f, kDefaultLimit, kMaxLimit)) {
        sendError(ctx, 400, bad->message, bad->field);
        return;
    }
    auto in = store.dashboardInput(f.from, f.to);
    if (!in) {
        sendStorageError(ctx, in.error());
        return;
    }
    sendJson(ctx, 200, dashboardJson(computeDashboard(in.value())));
}

void health(Store& store, Context& ctx) {
    auto version = store.schemaVersion();
    if (!version) {
        sys::logf("storage: %s", version.error().message.c_str());
        Json j{{"status", "UNAVAILABLE"},
               {"version", KELPO_STATION_VERSION},
               {"backend", sql::backendName(store.backend())},
               {"schema_version", nullptr}};
        sendJson(ctx, 503, j.dump());
        return;
    }
    Json j{{"status", "OK"},
           {"version", KELPO_STATION_VERSION},
           {"backend", sql::backendName(store.backend())},
           {"schema_version", version.value()}};
    sendJson(ctx, 200, j.dump());
}

std::string contentTypeOf(std::string_view path) {
    const auto dot = path.rfind('.');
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
    if (::realpath(root.c_str(), resolvedRoot) == nullptr || ::realpath(path.c_str(), resolved) == nullptr) {
        notFound(ctx);
        return;
    }
    const std::string inside = std::string(resolvedRoot) + (std::string_view(resolvedRoot) == "/" ? "" : "/");
    if (std::string_view(resolved).substr(0, inside.size()) != inside) {
        notFound(ctx);
        return;
    }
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
    if (path == "/") path = "/index.html";
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos || path.back() == '/') {
        notFound(ctx);
        return;
    }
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
    sendFile(ctx, site.pageDir, site.pageDir + path, type);
}

bool knownApiPath(std::string_view path) {
    return path == "/api/records" || path == "/api/export" || path == "/api/dashboard" || path == "/api/health" ||
           path == "/api/limit-sets" || path == "/api/limit-set" || path == "/api/finalize-overrides" ||
           (path.substr(0, 13) == "/api/records/" && path.size() > 13 && path.find('/', 13) == std::string_view::npos);
}

// Everything no exact route takes: a record by id, the API's own 404 and 405, Chart.js
// and the page files.
void fallback(Store& store, const Site& site, Context& ctx) {
    const web::Request& req = ctx.request();
    const std::string_view path = req.path;
    const bool read = req.method == "GET" || req.method == "HEAD";
    if (path.substr(0, 5) == "/api/" || path == "/api") {
        if (path.substr(0, 13) == "/api/records/" && path.size() > 13 && path.find('/', 13) == std::string_view::npos) {
            if (read) {
                getRecord(store, ctx, std::string(path.substr(13)));
                return;
            }
        }
        if (knownApiPath(path)) {
            const bool posts = path == "/api/records" || path == "/api/limit-sets" || path == "/api/finalize-overrides";
            ctx.setHeader("Allow", posts ? "GET, HEAD, POST" : "GET, HEAD");
            sendError(ctx, 405, "method " + req.method + " is not allowed here", "");
            return;
        }
        sendError(ctx, 404, "no such endpoint", "");
        return;
    }
    if (!read) {
        notFound(ctx);
        return;
    }
    if (path == "/vendor/chart.js") {
        const auto slash = site.chartJs.rfind('/');
        sendFile(ctx, slash == 0 ? "/" : site.chartJs.substr(0, slash), site.chartJs, "text/javascript; charset=utf-8");
        return;
    }
    servePage(site, ctx);
}

}  // namespace

std::unique_ptr<web::Engine> NewStationEngine(Store& store, Site site) {
    auto engine = web::Engine::withDefaultSteps();
    auto api = engine->group("/api");
    api.POST("/records", {[&store](Context& c) { postRecord(store, c); }, "kelpo::station::postRecord"});
    api.GET("/records", {[&store](Context& c) { listRecords(store, c); }, "kelpo::station::listRecords"});
    api.GET("/export", {[&store](Context& c) { exportRecords(store, c); }, "kelpo::station::exportRecords"});
    api.GET("/dashboard", {[&store](Context& c) { dashboard(store, c); }, "kelpo::station::dashboard"});
    api.GET("/health", {[&store](Context& c) { health(store, c); }, "kelpo::station::health"});
    for (const char* p : {"/records", "/export", "/dashboard", "/health"}) {
        // HEAD answers like GET, without the body.
        api.handle("HEAD", p,
                   {[&store, p](Context& c) {
                        const std::string_view which(p);
                        if (which == "/records")
                            listRecords(store, c);
                        else if (which == "/export")
                            exportRecords(store, c);
                        else if (which == "/dashboard")
                            dashboard(store, c);
                        else
                            health(store, c);
                    },
                    "kelpo::station::head"});
    }
    static const Supervisor kNoSupervisor;
    addLimitRoutes(*engine, store, site.supervisor != nullptr ? *site.supervisor : kNoSupervisor);
    engine->noRoute(
        {[&store, site = std::move(site)](Context& c) { fallback(store, site, c); }, "kelpo::station::fallback"});
    return engine;
}

}  // namespace kelpo::station
