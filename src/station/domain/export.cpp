#include "station/domain/export.hpp"

#include <pugixml.hpp>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "station/domain/time_text.hpp"

namespace kelpo::station {
namespace {

using Json = nlohmann::ordered_json;

constexpr auto kReplace = Json::error_handler_t::replace;

std::string textOf(const Json& obj, const char* key);

Json parsedWhole(const StoredDocument& doc) {
    Json j = Json::parse(doc.document, nullptr, false);
    if (!j.is_object()) {
        j = Json::object();
    }
    j["attempt"] = doc.attempt;
    j["stored_at"] = doc.storedAt;
    // From the store's columns, never from the document: the server's version is the
    // server's to say, whatever a client put in its body.
    const auto versionOf = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    j["server_version"] = versionOf(doc.serverVersion);
    j["page_version"] = versionOf(doc.pageVersion);
    if (doc.overrides) {
        Json list = Json::parse(*doc.overrides, nullptr, false);
        j["overrides"] = list.is_array() ? std::move(list) : Json::array();
    }
    if (doc.actions) {
        // Each action with its details beside who sent it and when the server stored it.
        Json finalized = Json::array();
        Json setAside = Json::array();
        const Json list = Json::parse(*doc.actions, nullptr, false);
        for (const Json& a : list.is_array() ? list : Json::array()) {
            if (!a.is_object()) continue;
            Json one{{"id", a.value("id", "")}, {"by", a.value("by", "")}, {"at", a.value("at", "")}};
            if (const auto d = a.find("detail"); d != a.end() && d->is_object()) {
                for (const auto& [key, value] : d->items()) {
                    if (key != "serial") one[key] = value;
                }
            }
            (a.value("kind", "") == "finalize" ? finalized : setAside).push_back(std::move(one));
        }
        j["finalize_results"] = std::move(finalized);
        j["set_asides"] = std::move(setAside);
    }
    return j;
}

// The members named of each element of the record's list, one line per element: a CSV cell
// holding every override (or finalize result, or set-aside) of the record, oldest first.
std::string linesOf(const Json& j, const char* list, const char* key) {
    const auto it = j.find(list);
    if (it == j.end() || !it->is_array()) return "";
    std::string out;
    for (const Json& e : *it) {
        if (!out.empty()) out += '\n';
        out += textOf(e, key);
    }
    return out;
}

// A member as text: strings as they are, numbers in JSON form, null and absent empty.
std::string textOf(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return it->dump(-1, ' ', false, kReplace);
}

// A CSV cell: a text, or a number the server writes from a JSON number.
struct Cell {
    std::string text;
    bool number = false;
};

Cell cellOf(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    return {textOf(obj, key), it != obj.end() && it->is_number()};
}

// A text a spreadsheet would take for a formula (=, +, -, @, tab, CR first) gets a leading
// ' inside a quoted cell, so it opens as the text it is. Numbers stay as they are: the server
// writes them from JSON numbers (a minus is their only such start), and a spreadsheet must
// read them as numbers.
bool formulaLike(const Cell& c) {
    return !c.number && !c.text.empty() && std::string_view("=+-@\t\r").find(c.text.front()) != std::string_view::npos;
}

std::string csvField(const Cell& cell) {
    const std::string& s = cell.text;
    const bool neutralise = formulaLike(cell);
    if (!neutralise && s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = neutralise ? "\"'" : "\"";
    for (const char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

// XML 1.0 cannot carry most control characters, even escaped: they are dropped.
std::string xmlText(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += ch;
    }
    return out;
}

// Seconds between two RFC 3339 times, "" when either is missing.
std::string secondsBetween(const std::string& from, const std::string& to) {
    const auto a = parseRfc3339(from);
    const auto b = parseRfc3339(to);
    if (!a || !b) return "";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(*b - *a) / 1e6);
    return buf;
}

// The columns after the steps': a list of the record and the member of its elements.
constexpr std::pair<const char*, const char*> kHandledColumns[] = {
    {"overrides", "reason"},      {"overrides", "supervisor"},
    {"overrides", "created_at"},  {"finalize_results", "verdict"},
    {"finalize_results", "note"}, {"finalize_results", "by"},
    {"finalize_results", "at"},   {"set_asides", "reason"},
    {"set_asides", "by"},         {"set_asides", "at"}};

// One record's CSV lines: one per step, the record's columns repeated on each; a record
// without steps gets one line with the step columns empty.
void appendCsvRecord(std::string& out, const Json& j) {
    auto line = [&](const std::vector<Cell>& fields) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) out += ',';
            out += csvField(fields[i]);
        }
        out += "\r\n";
    };
    const Json limits = j.contains("limit_set") && j["limit_set"].is_object() ? j["limit_set"] : Json::object();
    const std::vector<Cell> head = {cellOf(j, "id"),           cellOf(j, "serial"),         cellOf(j, "attempt"),
                                    cellOf(j, "verdict"),      cellOf(j, "station"),        cellOf(j, "operator"),
                                    cellOf(j, "work_order"),   cellOf(j, "node_address"),   cellOf(j, "firmware"),
                                    cellOf(j, "sn_read"),      cellOf(j, "sn_programmed"),  cellOf(limits, "name"),
                                    cellOf(limits, "version"), cellOf(j, "started_at"),     cellOf(j, "ended_at"),
                                    cellOf(j, "stored_at"),    cellOf(j, "server_version"), cellOf(j, "page_version")};
    // The record's overrides, finalize results and set-asides, repeated on each line as the
    // record's own columns are.
    std::vector<Cell> handled;
    for (const auto& [list, key] : kHandledColumns) handled.push_back({linesOf(j, list, key), false});
    const Json steps = j.contains("steps") && j["steps"].is_array() ? j["steps"] : Json::array();
    if (steps.empty()) {
        std::vector<Cell> fields = head;
        fields.resize(csvColumns().size() - std::size(kHandledColumns));
        fields.insert(fields.end(), handled.begin(), handled.end());
        line(fields);
    }
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Json& s = steps[i];
        std::vector<Cell> fields = head;
        for (const Cell& v :
             {Cell{std::to_string(i), true}, cellOf(s, "name"), cellOf(s, "value"), cellOf(s, "unit"), cellOf(s, "low"),
              cellOf(s, "high"), cellOf(s, "pattern"), cellOf(s, "verdict"), cellOf(s, "note"),
              cellOf(s, "http_status"), cellOf(s, "started_at"), cellOf(s, "ended_at"), cellOf(s, "attempt")}) {
            fields.push_back(v);
        }
        fields.insert(fields.end(), handled.begin(), handled.end());
        line(fields);
    }
}

// The test suite of one record, as the JUnit export writes it.
void appendSuite(pugi::xml_node suite, const Json& j, StepTotals& totals) {
    const std::string serial = textOf(j, "serial");
    suite.append_attribute("name") = xmlText(serial + " attempt " + textOf(j, "attempt")).c_str();
    suite.append_attribute("id") = xmlText(textOf(j, "id")).c_str();
    suite.append_attribute("hostname") = xmlText(textOf(j, "station")).c_str();
    suite.append_attribute("timestamp") = xmlText(textOf(j, "started_at")).c_str();
    suite.append_attribute("time") = secondsBetween(textOf(j, "started_at"), textOf(j, "ended_at")).c_str();
    auto props = suite.append_child("properties");
    for (const char* key : {"id", "serial", "attempt", "verdict", "station", "operator", "work_order", "node_address",
                            "firmware", "sn_read", "sn_programmed", "stored_at", "server_version", "page_version"}) {
        auto p = props.append_child("property");
        p.append_attribute("name") = key;
        p.append_attribute("value") = xmlText(textOf(j, key)).c_str();
    }
    // Why a unit has no verdict of its own ("interrupted"), when its record says.
    if (const std::string note = textOf(j, "note"); !note.empty()) {
        auto p = props.append_child("property");
        p.append_attribute("name") = "note";
        p.append_attribute("value") = xmlText(note).c_str();
    }
    // Who decided what the rules alone refused, and how the unit left the line.
    const auto listed = [&](const char* list, const char* name, const char* when, const char* what) {
        const auto it = j.find(list);
        if (it == j.end() || !it->is_array()) return;
        for (const Json& e : *it) {
            // An override the shared passphrase allowed names no one.
            std::string by = textOf(e, e.contains("supervisor") ? "supervisor" : "by");
            if (by.empty() && e.contains("supervisor")) by = "supervisor passphrase";
            std::string text = textOf(e, when) + " " + by + ": " + textOf(e, what);
            if (const std::string note = textOf(e, "note"); !note.empty()) text += ", " + note;
            auto p = props.append_child("property");
            p.append_attribute("name") = name;
            p.append_attribute("value") = xmlText(text).c_str();
        }
    };
    listed("overrides", "override", "created_at", "reason");
    listed("finalize_results", "finalize", "at", "verdict");
    listed("set_asides", "set_aside", "at", "reason");
    StepTotals own;
    const Json steps = j.contains("steps") && j["steps"].is_array() ? j["steps"] : Json::array();
    for (const Json& s : steps) {
        ++own.tests;
        auto tc = suite.append_child("testcase");
        tc.append_attribute("name") = xmlText(textOf(s, "name")).c_str();
        tc.append_attribute("classname") = xmlText(serial).c_str();
        tc.append_attribute("time") = secondsBetween(textOf(s, "started_at"), textOf(s, "ended_at")).c_str();
        const std::string verdict = textOf(s, "verdict");
        const std::string detail = "value: " + textOf(s, "value") + " " + textOf(s, "unit") +
                                   "\nlow: " + textOf(s, "low") + "\nhigh: " + textOf(s, "high") +
                                   "\npattern: " + textOf(s, "pattern") + "\nhttp_status: " + textOf(s, "http_status");
        const std::string note = textOf(s, "note");
        if (verdict == "FAIL" || verdict == "ERROR") {
            auto f = tc.append_child(verdict == "FAIL" ? "failure" : "error");
            f.append_attribute("message") = xmlText(note.empty() ? verdict : note).c_str();
            f.append_attribute("type") = verdict.c_str();
            f.text().set(xmlText(detail).c_str());
            (verdict == "FAIL" ? own.failures : own.errors) += 1;
        } else if (verdict == "SKIP") {
            auto f = tc.append_child("skipped");
            if (!note.empty()) f.append_attribute("message") = xmlText(note).c_str();
            ++own.skipped;
        }
        auto out = tc.append_child("system-out");
        out.text().set(xmlText(textOf(s, "body")).c_str());
    }
    suite.append_attribute("tests") = own.tests;
    suite.append_attribute("failures") = own.failures;
    suite.append_attribute("errors") = own.errors;
    suite.append_attribute("skipped") = own.skipped;
    totals.tests += own.tests;
    totals.failures += own.failures;
    totals.errors += own.errors;
    totals.skipped += own.skipped;
}

class StringWriter final : public pugi::xml_writer {
public:
    explicit StringWriter(std::string& out) : out_(out) {}
    void write(const void* data, std::size_t size) override { out_.append(static_cast<const char*>(data), size); }

private:
    std::string& out_;
};

// The start of the JUnit root with the selection's totals; closed at once when it holds no
// suite, as an XML writer closes an empty element.
void appendJunitRoot(std::string& out, const StepTotals& t, bool empty) {
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"kelpo-station\" tests=\"";
    out += std::to_string(t.tests) + "\" failures=\"" + std::to_string(t.failures) + "\" errors=\"" +
           std::to_string(t.errors) + "\" skipped=\"" + std::to_string(t.skipped);
    out += empty ? "\" />\n" : "\">\n";
}

}  // namespace

std::string fullRecordJson(const StoredDocument& doc) { return parsedWhole(doc).dump(-1, ' ', false, kReplace); }

const std::vector<std::string>& csvColumns() {
    static const std::vector<std::string> columns = {"record_id",
                                                     "serial",
                                                     "attempt",
                                                     "verdict",
                                                     "station",
                                                     "operator",
                                                     "work_order",
                                                     "node_address",
                                                     "firmware",
                                                     "sn_read",
                                                     "sn_programmed",
                                                     "limit_set",
                                                     "limit_version",
                                                     "started_at",
                                                     "ended_at",
                                                     "stored_at",
                                                     "server_version",
                                                     "page_version",
                                                     "step_index",
                                                     "step",
                                                     "value",
                                                     "unit",
                                                     "low",
                                                     "high",
                                                     "pattern",
                                                     "step_verdict",
                                                     "note",
                                                     "http_status",
                                                     "step_started_at",
                                                     "step_ended_at",
                                                     "step_attempt",
                                                     "override_reason",
                                                     "override_supervisor",
                                                     "override_at",
                                                     "finalize_result",
                                                     "finalize_note",
                                                     "finalize_by",
                                                     "finalize_at",
                                                     "set_aside_reason",
                                                     "set_aside_by",
                                                     "set_aside_at"};
    return columns;
}

StepTotals totalsOf(const std::vector<std::pair<std::string, std::int64_t>>& verdicts) {
    StepTotals t;
    for (const auto& [verdict, count] : verdicts) {
        t.tests += count;
        if (verdict == "FAIL") t.failures += count;
        if (verdict == "ERROR") t.errors += count;
        if (verdict == "SKIP") t.skipped += count;
    }
    return t;
}

void ExportWriter::begin(std::string& out) {
    begun_ = true;
    switch (format_) {
        case ExportFormat::csv:
            for (std::size_t i = 0; i < csvColumns().size(); ++i) {
                if (i > 0) out += ',';
                out += csvColumns()[i];
            }
            out += "\r\n";
            break;
        case ExportFormat::json:
            out += '[';
            break;
        case ExportFormat::junit:
            appendJunitRoot(out, totals_, false);
            break;
    }
}

void ExportWriter::add(const StoredDocument& doc, std::string& out) {
    const bool first = !begun_;
    if (first) begin(out);
    switch (format_) {
        case ExportFormat::csv:
            appendCsvRecord(out, parsedWhole(doc));
            break;
        case ExportFormat::json:
            if (!first) out += ",\n";
            out += fullRecordJson(doc);
            break;
        case ExportFormat::junit: {
            pugi::xml_document xml;
            appendSuite(xml.append_child("testsuite"), parsedWhole(doc), written_);
            StringWriter w(out);
            // Depth 1: indented as a child of the root, as a whole document is written.
            xml.first_child().print(w, "  ", pugi::format_default, pugi::encoding_utf8, 1);
            break;
        }
    }
}

void ExportWriter::finish(std::string& out) {
    if (format_ == ExportFormat::junit && !begun_) {
        appendJunitRoot(out, totals_, true);
        return;
    }
    if (!begun_) begin(out);
    if (format_ == ExportFormat::json) out += "]\n";
    if (format_ == ExportFormat::junit) out += "</testsuites>\n";
}

namespace {

std::string whole(ExportFormat format, const std::vector<StoredDocument>& docs, const StepTotals& totals) {
    ExportWriter w(format, totals);
    std::string out;
    for (const auto& doc : docs) w.add(doc, out);
    w.finish(out);
    return out;
}

}  // namespace

std::string exportJson(const std::vector<StoredDocument>& docs) { return whole(ExportFormat::json, docs, {}); }

std::string exportCsv(const std::vector<StoredDocument>& docs) { return whole(ExportFormat::csv, docs, {}); }

std::string exportJunit(const std::vector<StoredDocument>& docs) {
    // The totals come first: counted from the documents in a pass of their own.
    StepTotals totals;
    {
        ExportWriter counter(ExportFormat::junit, {});
        std::string ignored;
        for (const auto& doc : docs) {
            counter.add(doc, ignored);
            ignored.clear();
        }
        totals = counter.written();
    }
    return whole(ExportFormat::junit, docs, totals);
}

}  // namespace kelpo::station
