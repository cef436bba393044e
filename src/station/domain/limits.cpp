#include "station/domain/limits.hpp"

#include <re2/re2.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "platform/sys/log.hpp"
#include "platform/web/binding/form.hpp"
#include "station/domain/time_text.hpp"

namespace kelpo::station {
namespace {

using Json = nlohmann::ordered_json;
using web::Context;

constexpr std::size_t kMaxBodyBytes = 256 * 1024;
constexpr std::size_t kMaxPattern = 256;
constexpr std::size_t kMaxLimitSteps = 32;
constexpr std::size_t kMaxReason = 1024;

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void sendJson(Context& ctx, int code, const Json& j) {
    ctx.status(code);
    ctx.setHeader("Content-Type", "application/json; charset=utf-8");
    ctx.setHeader("Cache-Control", "no-store");
    ctx.write(dump(j));
}

void sendError(Context& ctx, int code, const std::string& message, const std::string& field) {
    sendJson(ctx, code, Json{{"error", message}, {"field", field}});
}

void sendStorageError(Context& ctx, const sys::Error& e) {
    sys::logf("storage: %s", e.message.c_str());
    sendError(ctx, 500, "the limit sets could not be read or stored", "");
}

// The JSON body of a POST, or an answer already sent.
std::optional<Json> readJsonBody(Context& ctx) {
    const std::string_view type = ctx.header("Content-Type");
    auto media = web::parseMediaType(type);
    if (type.empty() || !media || media.value().type != "application/json") {
        sendError(ctx, 415, "the body must be application/json", "");
        return std::nullopt;
    }
    auto body = web::readBodyLimited(ctx.body(), kMaxBodyBytes);
    if (!body) {
        ctx.setCloseAfter(true);
        if (body.error().message.find("too large") != std::string::npos) {
            sendError(ctx, 413, "the body is larger than " + std::to_string(kMaxBodyBytes / 1024) + " KiB", "");
        } else {
            sendError(ctx, 400, "the body could not be read", "");
        }
        return std::nullopt;
    }
    Json j = Json::parse(body.value(), nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        sendError(ctx, 400, "the body must be a JSON object", "");
        return std::nullopt;
    }
    return j;
}

// The passphrase of the body: true when it is the supervisor's; otherwise the answer is
// sent (401 when none was given, 403 when it is wrong or no supervisor is set).
bool supervisorAllowed(Context& ctx, const Json& body, const Supervisor& supervisor) {
    const auto p = body.find("passphrase");
    if (p == body.end() || !p->is_string() || p->get_ref<const std::string&>().empty()) {
        sendError(ctx, 401, "the supervisor passphrase is required", "passphrase");
        return false;
    }
    if (!supervisor.configured()) {
        sendError(ctx, 403, "no supervisor passphrase is set on this station (KELPO_STATION_SUPERVISOR_HASH)",
                  "passphrase");
        return false;
    }
    // The peer's own address: a forwarded one is the client's to choose.
    const auto checked = supervisor.check(p->get_ref<const std::string&>(), hostOf(ctx.request().remoteAddr));
    using Outcome = Supervisor::Check::Outcome;
    switch (checked.outcome) {
        case Outcome::accepted:
            return true;
        case Outcome::refused:
            sys::logf("limit sets: a supervisor passphrase was refused");
            sendError(ctx, 403, "the supervisor passphrase is not right", "passphrase");
            return false;
        case Outcome::busy:
        case Outcome::lockedOut:
            break;
    }
    ctx.setHeader("Retry-After", std::to_string(checked.retryAfter));
    sendError(ctx, 429,
              checked.outcome == Outcome::busy ? "too many passphrase checks at once; try again in a moment"
                                               : "too many wrong passphrases from this address; try again in " +
                                                     std::to_string(checked.retryAfter) + " s",
              "passphrase");
    return false;
}

bool validName(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    const auto ok = [](char c, bool first) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               (!first && (c == '.' || c == '_' || c == '-'));
    };
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (!ok(name[i], i == 0)) return false;
    }
    return true;
}

bool validStepKey(std::string_view key) {
    if (key.empty() || key.size() > 32) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!(letter || (i > 0 && ((c >= '0' && c <= '9') || c == '_')))) return false;
    }
    return true;
}

// A quantifier in braces at p[i] ("{3}", "{1,}", "{2,5}"): its length, or 0 when it is none.
std::size_t braceQuantifier(std::string_view p, std::size_t i) {
    std::size_t j = i + 1;
    const auto digits = [&] {
        const std::size_t from = j;
        while (j < p.size() && p[j] >= '0' && p[j] <= '9') ++j;
        return j > from;
    };
    if (!digits()) return 0;
    if (j < p.size() && p[j] == ',') {
        ++j;
        digits();
    }
    return j < p.size() && p[j] == '}' ? j - i + 1 : 0;
}

struct Loaded {
    std::string name;
    std::int64_t version = 0;
    std::string limits;
    std::string createdAt;
};

Json setJson(const Loaded& l) {
    Json limits = Json::parse(l.limits, nullptr, false);
    return Json{{"name", l.name},
                {"version", l.version},
                {"created_at", l.createdAt},
                {"limits", limits.is_discarded() ? Json::object() : limits}};
}

std::vector<Loaded> loadedRows(const sql::Rows& rows) {
    std::vector<Loaded> out;
    for (const sql::Row& r : rows) out.push_back({r.text(0), r.integer(1), r.text(2), r.text(3)});
    return out;
}

// GET /api/limit-sets: the newest version of every set, by name; ?name= gives every
// version of that set, newest first.
void listSets(Store& store, Context& ctx) {
    auto q = web::parseQuery(ctx.request().rawQuery);
    if (!q) {
        sendError(ctx, 400, "the query cannot be read: " + q.error().message, "query");
        return;
    }
    const std::string* name = q.value().first("name");
    if (name != nullptr && !validName(*name)) {
        sendError(ctx, 400, "name must be 1 to 64 letters, digits, \".\", \"_\" or \"-\"", "name");
        return;
    }
    auto c = store.pool().acquire();
    if (!c) return sendStorageError(ctx, c.error());
    auto rows = name != nullptr ? (*c)->query(
                                      "SELECT name, version, limits, created_at FROM limit_sets WHERE name = $1"
                                      " ORDER BY version DESC",
                                      {*name})
                                : (*c)->query(
                                      "SELECT l.name, l.version, l.limits, l.created_at FROM limit_sets l"
                                      " JOIN (SELECT name, MAX(version) AS newest FROM limit_sets GROUP BY name) m"
                                      " ON l.name = m.name AND l.version = m.newest ORDER BY l.name",
                                      {});
    if (!rows) return sendStorageError(ctx, rows.error());
    Json sets = Json::array();
    for (const Loaded& l : loadedRows(rows.value())) sets.push_back(setJson(l));
    sendJson(ctx, 200, Json{{"limit_sets", std::move(sets)}});
}

// GET /api/limit-set?name=&version=: one version (the newest without version).
void getSet(Store& store, Context& ctx) {
    auto q = web::parseQuery(ctx.request().rawQuery);
    if (!q) {
        sendError(ctx, 400, "the query cannot be read: " + q.error().message, "query");
        return;
    }
    const std::string* name = q.value().first("name");
    if (name == nullptr || !validName(*name)) {
        sendError(ctx, 400, "name must be 1 to 64 letters, digits, \".\", \"_\" or \"-\"", "name");
        return;
    }
    std::optional<std::int64_t> version;
    if (const std::string* v = q.value().first("version")) {
        if (v->empty() || v->size() > 9 || v->find_first_not_of("0123456789") != std::string::npos ||
            std::stoll(*v) < 1) {
            sendError(ctx, 400, "version must be a whole number from 1", "version");
            return;
        }
        version = std::stoll(*v);
    }
    auto c = store.pool().acquire();
    if (!c) return sendStorageError(ctx, c.error());
    auto rows =
        version
            ? (*c)->query("SELECT name, version, limits, created_at FROM limit_sets WHERE name = $1 AND version = $2",
                          {*name, *version})
            : (*c)->query(
                  "SELECT name, version, limits, created_at FROM limit_sets WHERE name = $1"
                  " ORDER BY version DESC LIMIT 1",
                  {*name});
    if (!rows) return sendStorageError(ctx, rows.error());
    if (rows->empty()) {
        sendError(ctx, 404, "no such limit set", version ? "version" : "name");
        return;
    }
    sendJson(ctx, 200, setJson(loadedRows(rows.value()).front()));
}

// POST /api/limit-sets {"name", "limits", "passphrase"}: the next version of that set.
void postSet(Store& store, const Supervisor& supervisor, Context& ctx) {
    auto body = readJsonBody(ctx);
    if (!body) return;
    if (!supervisorAllowed(ctx, *body, supervisor)) return;
    const auto name = body->find("name");
    if (name == body->end() || !name->is_string() || !validName(name->get_ref<const std::string&>())) {
        sendError(ctx, 422, "name must be 1 to 64 letters, digits, \".\", \"_\" or \"-\"", "name");
        return;
    }
    const auto limits = body->find("limits");
    if (limits == body->end()) {
        sendError(ctx, 422, "limits is required", "limits");
        return;
    }
    CheckedLimits checked = checkLimits(limits->dump());
    if (checked.fault) {
        sendError(ctx, 422, checked.fault->message, checked.fault->field);
        return;
    }
    const std::string& n = name->get_ref<const std::string&>();
    auto c = store.pool().acquire();
    if (!c) return sendStorageError(ctx, c.error());
    sql::Connection& conn = **c;
    std::int64_t version = 0;
    const std::string createdAt = formatMillis(nowMicros());
    for (int tries = 0;; ++tries) {
        if (auto st = conn.beginWrite("limit-set:" + n); !st) return sendStorageError(ctx, st.error());
        auto next = conn.query("SELECT COALESCE(MAX(version), 0) + 1 FROM limit_sets WHERE name = $1", {n});
        auto inserted =
            next ? conn.query("INSERT INTO limit_sets (name, version, limits, created_at) VALUES ($1, $2, $3, $4)",
                              {n, next->front().integer(0), checked.json, createdAt})
                 : sys::Result<sql::Rows>(next.error());
        sys::Status done = inserted ? conn.commit() : sys::Status(inserted.error());
        if (done) {
            version = next->front().integer(0);
            break;
        }
        conn.rollback();
        if (tries >= 4 || (done.error().code != sql::kRetry && done.error().code != sql::kUniqueViolation)) {
            return sendStorageError(ctx, done.error());
        }
    }
    sys::logf("limit set %s version %lld stored", n.c_str(), static_cast<long long>(version));
    ctx.setHeader("Location", "/api/limit-set?name=" + n + "&version=" + std::to_string(version));
    sendJson(ctx, 201, setJson({n, version, checked.json, createdAt}));
}

// POST /api/finalize-overrides {"record_id", "reason", "passphrase"}.
void postOverride(Store& store, const Supervisor& supervisor, Context& ctx) {
    auto body = readJsonBody(ctx);
    if (!body) return;
    if (!supervisorAllowed(ctx, *body, supervisor)) return;
    const auto id = body->find("record_id");
    if (id == body->end() || !id->is_string() || id->get_ref<const std::string&>().empty() ||
        id->get_ref<const std::string&>().size() > 64) {
        sendError(ctx, 422, "record_id must be the id of a stored record", "record_id");
        return;
    }
    const auto reason = body->find("reason");
    std::string why = reason != body->end() && reason->is_string() ? reason->get<std::string>() : std::string();
    const auto first = why.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        sendError(ctx, 422, "reason is required: say why a unit that did not pass is finalized", "reason");
        return;
    }
    why = why.substr(first, why.find_last_not_of(" \t\r\n") - first + 1);
    if (why.size() > kMaxReason) {
        sendError(ctx, 422, "reason is longer than " + std::to_string(kMaxReason) + " bytes", "reason");
        return;
    }
    const std::string& recordId = id->get_ref<const std::string&>();
    auto c = store.pool().acquire();
    if (!c) return sendStorageError(ctx, c.error());
    auto rec = (*c)->query("SELECT serial FROM records WHERE id = $1", {recordId});
    if (!rec) return sendStorageError(ctx, rec.error());
    if (rec->empty()) {
        sendError(ctx, 404, "no record with that id is stored", "record_id");
        return;
    }
    const std::string createdAt = formatMillis(nowMicros());
    auto inserted = (*c)->query("INSERT INTO finalize_overrides (record_id, reason, created_at) VALUES ($1, $2, $3)",
                                {recordId, why, createdAt});
    if (!inserted) return sendStorageError(ctx, inserted.error());
    sendJson(
        ctx, 201,
        Json{{"record_id", recordId}, {"serial", rec->front().text(0)}, {"reason", why}, {"created_at", createdAt}});
}

// GET /api/finalize-overrides?record_id=: the overrides of that record, oldest first.
void listOverrides(Store& store, Context& ctx) {
    auto q = web::parseQuery(ctx.request().rawQuery);
    if (!q) {
        sendError(ctx, 400, "the query cannot be read: " + q.error().message, "query");
        return;
    }
    const std::string* id = q.value().first("record_id");
    if (id == nullptr || id->empty() || id->size() > 64) {
        sendError(ctx, 400, "record_id is required", "record_id");
        return;
    }
    auto c = store.pool().acquire();
    if (!c) return sendStorageError(ctx, c.error());
    auto rows = (*c)->query(
        "SELECT o.record_id, r.serial, o.reason, o.created_at FROM finalize_overrides o"
        " JOIN records r ON r.id = o.record_id WHERE o.record_id = $1 ORDER BY o.seq",
        {*id});
    if (!rows) return sendStorageError(ctx, rows.error());
    Json list = Json::array();
    for (const sql::Row& r : rows.value()) {
        list.push_back(
            {{"record_id", r.text(0)}, {"serial", r.text(1)}, {"reason", r.text(2)}, {"created_at", r.text(3)}});
    }
    sendJson(ctx, 200, Json{{"overrides", std::move(list)}});
}

}  // namespace

std::optional<std::string> patternFault(std::string_view p) {
    if (p.empty()) return "a pattern is required";
    if (p.size() > kMaxPattern) return "a pattern is at most " + std::to_string(kMaxPattern) + " bytes";
    // Escapes both read alike; \b and \B only outside a class, \- only inside one.
    constexpr std::string_view kEscapes = "dDwWsS.\\^$|?*+()[]{}/nrtf";
    bool inClass = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\') {
            if (i + 1 >= p.size()) return std::string("the pattern ends with a lone \\");
            const char n = p[i + 1];
            const bool ok = kEscapes.find(n) != std::string_view::npos || (!inClass && (n == 'b' || n == 'B')) ||
                            (inClass && n == '-');
            if (!ok)
                return std::string("\\") + n +
                       " is not allowed here (escape only . \\ ^ $ | ? * + ( ) [ ] { } /, or use \\d \\w \\s)";
            ++i;
            continue;
        }
        if (inClass) {
            if (c == '[' && i + 1 < p.size() && p[i + 1] == ':')
                return std::string("[: classes are not allowed; list the characters");
            if (c == ']') inClass = false;
            continue;
        }
        switch (c) {
            case '[':
                inClass = true;
                if (i + 1 < p.size() && p[i + 1] == '^') ++i;
                if (i + 1 < p.size() && p[i + 1] == ']') return std::string("an empty [] class is not allowed");
                break;
            case '(':
                if (i + 1 < p.size() && p[i + 1] == '?' && (i + 2 >= p.size() || p[i + 2] != ':')) {
                    return std::string("of the (? groups only (?: is allowed");
                }
                break;
            case '{': {
                const std::size_t n = braceQuantifier(p, i);
                if (n == 0)
                    return std::string("a { must start a count such as {3} or {2,5}; write \\{ for the character");
                i += n - 1;
                break;
            }
            case '}':
            case ']':
                return std::string("a lone ") + c + " is not allowed; write \\" + c;
            default:
                break;
        }
    }
    if (inClass) return std::string("a [ class is not closed");
    RE2::Options options;
    options.set_log_errors(false);
    RE2 re(re2::StringPiece(p.data(), p.size()), options);
    if (!re.ok()) return "the pattern does not compile: " + re.error();
    return std::nullopt;
}

CheckedLimits checkLimits(std::string_view limitsJson) {
    const Json limits = Json::parse(limitsJson, nullptr, false);
    const auto bad = [](std::string field, std::string message) {
        return CheckedLimits{LimitFault{"limits" + (field.empty() ? std::string() : "." + field), std::move(message)},
                             {}};
    };
    if (limits.is_discarded() || !limits.is_object()) return bad("", "limits must be an object of steps");
    if (limits.empty()) return bad("", "limits names no step");
    if (limits.size() > kMaxLimitSteps)
        return bad("", "limits names more than " + std::to_string(kMaxLimitSteps) + " steps");
    Json out = Json::object();
    for (const auto& [key, l] : limits.items()) {
        if (!validStepKey(key)) return bad(key, "a step is named by letters, digits and \"_\", up to 32");
        if (!l.is_object()) return bad(key, "a step's limit must be an object");
        Json o = Json::object();
        const auto kind = l.find("kind");
        const std::string k = kind != l.end() && kind->is_string() ? kind->get<std::string>() : "";
        o["kind"] = k;
        if (k == "range") {
            for (const char* b : {"low", "high"}) {
                const auto v = l.find(b);
                if (v == l.end() || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())) {
                    return bad(key + "." + b, std::string(b) + " is required: a blank bound is not allowed");
                }
                if (!v->is_number() || !std::isfinite(v->get<double>()))
                    return bad(key + "." + b, std::string(b) + " must be a number");
                o[b] = *v;
            }
            if (o["low"].get<double>() > o["high"].get<double>())
                return bad(key + ".low", "low must not be above high");
        } else if (k == "pattern") {
            const auto pat = l.find("pattern");
            if (pat == l.end() || !pat->is_string()) return bad(key + ".pattern", "pattern is required");
            if (auto fault = patternFault(pat->get_ref<const std::string&>())) return bad(key + ".pattern", *fault);
            o["pattern"] = *pat;
            const auto text = l.find("text");
            if (text == l.end() || !text->is_string() ||
                text->get_ref<const std::string&>().find_first_not_of(" \t") == std::string::npos) {
                return bad(key + ".text", "say what the pattern accepts in words (text)");
            }
            if (text->get_ref<const std::string&>().size() > 200)
                return bad(key + ".text", "text is at most 200 bytes");
            o["text"] = *text;
        } else {
            return bad(key + ".kind", "kind must be range or pattern");
        }
        const auto unit = l.find("unit");
        if (unit != l.end() && !unit->is_null()) {
            if (!unit->is_string() || unit->get_ref<const std::string&>().size() > 16)
                return bad(key + ".unit", "unit must be text of up to 16 bytes");
            o["unit"] = *unit;
        } else {
            o["unit"] = "";
        }
        const auto attempts = l.find("attempts");
        if (attempts != l.end()) {
            if (!attempts->is_number_integer() || attempts->get<std::int64_t>() < 1 ||
                attempts->get<std::int64_t>() > 10) {
                return bad(key + ".attempts", "attempts must be a whole number from 1 to 10");
            }
            o["attempts"] = *attempts;
        } else {
            o["attempts"] = 3;
        }
        out[key] = std::move(o);
    }
    return CheckedLimits{std::nullopt, dump(out)};
}

void addLimitRoutes(web::Engine& engine, Store& store, const Supervisor& supervisor) {
    auto api = engine.group("/api");
    api.GET("/limit-sets", {[&store](Context& c) { listSets(store, c); }, "kelpo::station::listLimitSets"});
    api.GET("/limit-set", {[&store](Context& c) { getSet(store, c); }, "kelpo::station::getLimitSet"});
    api.POST("/limit-sets",
             {[&store, &supervisor](Context& c) { postSet(store, supervisor, c); }, "kelpo::station::postLimitSet"});
    api.POST("/finalize-overrides", {[&store, &supervisor](Context& c) { postOverride(store, supervisor, c); },
                                     "kelpo::station::postFinalizeOverride"});
    api.GET("/finalize-overrides",
            {[&store](Context& c) { listOverrides(store, c); }, "kelpo::station::listFinalizeOverrides"});
}

}  // namespace kelpo::station
