/*
 * Serves the audit trail over HTTP and builds the entries that other handlers store. listAudit
 * checks the session and role, reads the query into an AuditFilter, and asks the audit store for
 * the entries together with a count. It then answers either a paged JSON listing or a download as
 * CSV, JSON or JUnit XML. Each export has its own escaping: CSV quotes cells and guards formulas,
 * while XML drops control characters. Entry details are stored as JSON text and parsed back for
 * each entry.
 */
#include "station/http/audit_routes.hpp"

#include <pugixml.hpp>

#include <sstream>

#include "platform/sys/log.hpp"
#include "platform/web/binding/form.hpp"
#include "station/domain/text_rules.hpp"
#include "station/domain/time_text.hpp"
#include "station/http/answer.hpp"
#include "station/http/routes.hpp"
#include "station/passphrase_gate.hpp"
#include "station/sessions.hpp"

namespace kelpo::station {
namespace {

using web::Context;

// The largest limit for a paged listing and for an export; an export also defaults to the larger
// one.
constexpr std::int64_t kMaxPage = 1000;
constexpr std::int64_t kMaxExport = 100000;

Json entryJson(const AuditEntry& e) {
    Json detail;
    // A detail that does not parse is shown as an empty object, so one bad entry does not fail the
    // whole listing.
    if (parseJson(e.detail, detail).error != JsonError::none) detail = Json::object();
    return Json{{"seq", e.seq},        {"at", e.at},           {"actor", e.actor},
                {"action", e.action},  {"subject", e.subject}, {"detail", std::move(detail)},
                {"address", e.address}};
}

// A CSV cell: quoted, quotes doubled, and a text a spreadsheet would run as a formula kept
// as text.
std::string csvCell(const std::string& text) {
    std::string out = "\"";
    // Example: =SUM(A1) is written as "'=SUM(A1)", where the leading apostrophe keeps it as text;
    // quotes inside the text are doubled as CSV requires.
    if (!text.empty() &&
        (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t' || text[0] == '\r')) {
        out += '\'';
    }
    for (const char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// XML 1.0 cannot carry most control characters, even escaped: they are dropped.
std::string xmlSafe(const std::string& s) {
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // Tab, LF and CR are the only C0 controls that XML 1.0 allows.
        if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += ch;
    }
    return out;
}

// What an entry counts as a failure in JUnit: a failed login, and a finalize that did not end
// the node's service. Empty: none.
std::string failureOf(const AuditEntry& e) {
    if (e.action == "login-failed") return "login failed for " + e.actor + " from " + e.address;
    if (e.action != "finalize-result") return "";
    Json detail;
    // A finalize entry whose detail is unreadable or not an object counts as no failure. Any
    // verdict other than pass counts as one, and a missing verdict gives an empty one.
    if (parseJson(e.detail, detail).error != JsonError::none || !detail.is_object()) return "";
    const std::string verdict = detail.value("verdict", "");
    if (verdict == "pass") return "";
    return "finalize " + verdict + " for " + e.subject + ": " + detail.value("note", "");
}

// For test-report tools: one test case per entry, a failed login or finalize a failure.
std::string auditJunit(const std::vector<AuditEntry>& entries) {
    pugi::xml_document doc;
    auto decl = doc.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    auto suite = doc.append_child("testsuites").append_child("testsuite");
    // Failures are worked out in a first pass so the suite's failures count can be set before the
    // test cases are written; the second pass reuses them by index.
    std::vector<std::string> failures;
    failures.reserve(entries.size());
    std::size_t failed = 0;
    for (const AuditEntry& e : entries) {
        failures.push_back(failureOf(e));
        failed += failures.back().empty() ? 0U : 1U;
    }
    suite.append_attribute("name") = "station-audit";
    suite.append_attribute("tests") = static_cast<unsigned long long>(entries.size());
    suite.append_attribute("failures") = static_cast<unsigned long long>(failed);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const AuditEntry& e = entries[i];
        auto tc = suite.append_child("testcase");
        tc.append_attribute("classname") = xmlSafe("audit." + e.action).c_str();
        tc.append_attribute("name") = xmlSafe(e.at + " " + e.actor + " " + e.subject).c_str();
        if (!failures[i].empty()) tc.append_child("failure").append_attribute("message") = xmlSafe(failures[i]).c_str();
        tc.append_child("system-out").text() = xmlSafe(e.detail).c_str();
    }
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default | pugi::format_no_declaration, pugi::encoding_utf8);
    // The XML declaration is written as literal text in front of the saved document.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + out.str();
}

std::optional<Fault> readAuditFilter(const web::FormValues& v, AuditFilter& f, bool exporting) {
    // Only the first value of each parameter counts. A text filter must be 1 to 256 characters
    // with no control character, and every refusal is a 400 naming the parameter.
    for (const auto& [key, out] :
         {std::pair{"actor", &f.actor}, std::pair{"action", &f.action}, std::pair{"subject", &f.subject}}) {
        if (const auto* s = v.first(key)) {
            if (s->empty() || s->size() > 256)
                return Fault{400, std::string(key) + " must be 1 to 256 characters", key};
            if (auto fault = controlFault(*s, key, TextKind::name, 400)) return fault;
            *out = *s;
        }
    }
    for (const auto& [key, out] : {std::pair{"from", &f.from}, std::pair{"to", &f.to}}) {
        if (const auto* s = v.first(key)) {
            const auto t = parseRfc3339(*s);
            if (!t) return Fault{400, std::string(key) + " must be an RFC 3339 date and time", key};
            *out = *t;
        }
    }
    // A page defaults to 100 entries and an export to kMaxExport.
    const std::int64_t max = exporting ? kMaxExport : kMaxPage;
    f.limit = exporting ? kMaxExport : 100;
    for (const auto& [key, min, top, out] :
         {std::tuple{"limit", std::int64_t{1}, max, &f.limit},
          std::tuple{"offset", std::int64_t{0}, std::int64_t{INT32_MAX}, &f.offset}}) {
        if (const auto* s = v.first(key)) {
            // At most 12 digits and no sign keep stoll from overflowing or reading negatives.
            // Example: limit=1001 on a page is refused with "from 1 to 1000".
            if (s->empty() || s->size() > 12 || s->find_first_not_of("0123456789") != std::string::npos ||
                std::stoll(*s) < min || std::stoll(*s) > top) {
                return Fault{400,
                             std::string(key) + " must be a whole number from " + std::to_string(min) + " to " +
                                 std::to_string(top),
                             key};
            }
            *out = std::stoll(*s);
        }
    }
    return std::nullopt;
}

}  // namespace

AuditEntry auditEntry(const Context& ctx, std::string actor, std::string action, std::string subject,
                      const Json& detail) {
    const Micros now = ctx.clock().nowMicros();
    // The same instant goes in twice, once as millisecond text and once as raw microseconds; the
    // sequence number is left 0.
    return AuditEntry{0,
                      formatMillis(now),
                      now,
                      std::move(actor),
                      std::move(action),
                      std::move(subject),
                      jsonText(detail),
                      hostOf(ctx.request().remoteAddr)};
}

void noteAudit(const Services& s, const AuditEntry& entry) {
    // A failed store is only logged, so the request that noted the entry still gets its own
    // answer.
    if (auto st = s.store.audit().add(entry); !st) {
        sys::logf("audit: cannot store %s of %s: %s", entry.action.c_str(), entry.subject.c_str(),
                  st.error().message.c_str());
    }
}

void listAudit(const Services& s, Context& ctx, const PathParams& /*params*/) {
    // Checks run in order: a session, a role that may read the audit trail, a readable query, a
    // known format, then the filter. Each refusal answers and stops.
    auto current = s.logins->current(cookieValue(ctx.request().header("Cookie"), kSessionCookie));
    if (!current) return sendStorageError(ctx, current.error(), "the users");
    if (!current.value()) return sendFault(ctx, Fault{401, "no session: log in", ""});
    if (!allows(current.value()->role, Action::readAudit)) {
        return sendFault(ctx, Fault{403, roleWithArticle(current.value()->role) + " may not read the audit trail", ""});
    }
    auto q = web::parseQuery(ctx.request().rawQuery);
    if (!q) return sendFault(ctx, Fault{400, "the query cannot be read: " + q.error().message, "query"});
    const std::string* format = q.value().first("format");
    // A format parameter turns the request into an export, which raises the limit range to
    // kMaxExport.
    if (format != nullptr && *format != "csv" && *format != "json" && *format != "junit") {
        return sendFault(ctx, Fault{400, "format must be csv, json or junit", "format"});
    }
    AuditFilter f;
    if (auto bad = readAuditFilter(q.value(), f, format != nullptr)) return sendFault(ctx, *bad);
    auto listed = s.store.audit().list(f);
    if (!listed) return sendStorageError(ctx, listed.error(), "the audit trail");
    Json entries = Json::array();
    for (const AuditEntry& e : listed->first) entries.push_back(entryJson(e));
    // With no format the answer is plain JSON holding the entries and the count the store returned
    // with them.
    if (format == nullptr) return sendJson(ctx, 200, Json{{"entries", std::move(entries)}, {"total", listed->second}});
    std::string body;
    std::string type = "text/csv; charset=utf-8";
    std::string ext = "csv";
    if (*format == "json") {
        body = jsonText(Json{{"entries", std::move(entries)}, {"total", listed->second}});
        type = "application/json; charset=utf-8";
        ext = "json";
    } else if (*format == "junit") {
        body = auditJunit(listed->first);
        type = "application/xml; charset=utf-8";
        ext = "xml";
    } else {
        // CSV rows end in CRLF. seq is a number and stays unquoted; every other column goes
        // through csvCell.
        body = "seq,at,actor,action,subject,detail,address\r\n";
        for (const AuditEntry& e : listed->first) {
            body += std::to_string(e.seq) + "," + csvCell(e.at) + "," + csvCell(e.actor) + "," + csvCell(e.action) +
                    "," + csvCell(e.subject) + "," + csvCell(e.detail) + "," + csvCell(e.address) + "\r\n";
        }
    }
    ctx.status(200);
    ctx.setHeader("Content-Type", type);
    // Content-Disposition makes a browser save the body as station-audit.csv, .json or .xml.
    ctx.setHeader("Content-Disposition", "attachment; filename=\"station-audit." + ext + "\"");
    ctx.setHeader("Cache-Control", "no-store");
    ctx.write(body);
}

}  // namespace kelpo::station
