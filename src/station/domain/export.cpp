#include "station/domain/export.hpp"

#include <pugixml.hpp>

#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

#include "station/domain/time_text.hpp"

namespace kelpo::station {
namespace {

using Json = nlohmann::ordered_json;

constexpr auto kReplace = Json::error_handler_t::replace;

Json parsedWhole(const StoredDocument& doc) {
    Json j = Json::parse(doc.document, nullptr, false);
    if (!j.is_object()) {
        j = Json::object();
    }
    j["attempt"] = doc.attempt;
    j["stored_at"] = doc.storedAt;
    return j;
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

}  // namespace

std::string fullRecordJson(const StoredDocument& doc) { return parsedWhole(doc).dump(-1, ' ', false, kReplace); }

std::string exportJson(const std::vector<StoredDocument>& docs) {
    std::string out = "[";
    for (std::size_t i = 0; i < docs.size(); ++i) {
        if (i > 0) out += ",\n";
        out += fullRecordJson(docs[i]);
    }
    out += "]\n";
    return out;
}

const std::vector<std::string>& csvColumns() {
    static const std::vector<std::string> columns = {"record_id",     "serial",      "attempt",         "verdict",
                                                     "station",       "operator",    "work_order",      "node_address",
                                                     "firmware",      "sn_read",     "sn_programmed",   "limit_set",
                                                     "limit_version", "started_at",  "ended_at",        "stored_at",
                                                     "step_index",    "step",        "value",           "unit",
                                                     "low",           "high",        "pattern",         "step_verdict",
                                                     "note",          "http_status", "step_started_at", "step_ended_at",
                                                     "step_attempt"};
    return columns;
}

std::string exportCsv(const std::vector<StoredDocument>& docs) {
    std::string out;
    auto line = [&](const std::vector<Cell>& fields) {
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i > 0) out += ',';
            out += csvField(fields[i]);
        }
        out += "\r\n";
    };
    std::vector<Cell> columns;
    for (const auto& name : csvColumns()) columns.push_back({name, false});
    line(columns);
    for (const auto& doc : docs) {
        const Json j = parsedWhole(doc);
        const Json limits = j.contains("limit_set") && j["limit_set"].is_object() ? j["limit_set"] : Json::object();
        const std::vector<Cell> head = {
            cellOf(j, "id"),           cellOf(j, "serial"),     cellOf(j, "attempt"),       cellOf(j, "verdict"),
            cellOf(j, "station"),      cellOf(j, "operator"),   cellOf(j, "work_order"),    cellOf(j, "node_address"),
            cellOf(j, "firmware"),     cellOf(j, "sn_read"),    cellOf(j, "sn_programmed"), cellOf(limits, "name"),
            cellOf(limits, "version"), cellOf(j, "started_at"), cellOf(j, "ended_at"),      cellOf(j, "stored_at")};
        const Json steps = j.contains("steps") && j["steps"].is_array() ? j["steps"] : Json::array();
        if (steps.empty()) {
            std::vector<Cell> fields = head;
            fields.resize(csvColumns().size());
            line(fields);
        }
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Json& s = steps[i];
            std::vector<Cell> fields = head;
            for (const Cell& v :
                 {Cell{std::to_string(i), true}, cellOf(s, "name"), cellOf(s, "value"), cellOf(s, "unit"),
                  cellOf(s, "low"), cellOf(s, "high"), cellOf(s, "pattern"), cellOf(s, "verdict"), cellOf(s, "note"),
                  cellOf(s, "http_status"), cellOf(s, "started_at"), cellOf(s, "ended_at"), cellOf(s, "attempt")}) {
                fields.push_back(v);
            }
            line(fields);
        }
    }
    return out;
}

std::string exportJunit(const std::vector<StoredDocument>& docs) {
    pugi::xml_document xml;
    auto decl = xml.append_child(pugi::node_declaration);
    decl.append_attribute("version") = "1.0";
    decl.append_attribute("encoding") = "UTF-8";
    auto suites = xml.append_child("testsuites");
    suites.append_attribute("name") = "kelpo-station";
    int allTests = 0, allFailures = 0, allErrors = 0, allSkipped = 0;
    for (const auto& doc : docs) {
        const Json j = parsedWhole(doc);
        auto suite = suites.append_child("testsuite");
        const std::string serial = textOf(j, "serial");
        suite.append_attribute("name") = xmlText(serial + " attempt " + textOf(j, "attempt")).c_str();
        suite.append_attribute("id") = xmlText(textOf(j, "id")).c_str();
        suite.append_attribute("hostname") = xmlText(textOf(j, "station")).c_str();
        suite.append_attribute("timestamp") = xmlText(textOf(j, "started_at")).c_str();
        suite.append_attribute("time") = secondsBetween(textOf(j, "started_at"), textOf(j, "ended_at")).c_str();
        auto props = suite.append_child("properties");
        for (const char* key : {"id", "serial", "attempt", "verdict", "station", "operator", "work_order",
                                "node_address", "firmware", "sn_read", "sn_programmed", "stored_at"}) {
            auto p = props.append_child("property");
            p.append_attribute("name") = key;
            p.append_attribute("value") = xmlText(textOf(j, key)).c_str();
        }
        int tests = 0, failures = 0, errors = 0, skipped = 0;
        const Json steps = j.contains("steps") && j["steps"].is_array() ? j["steps"] : Json::array();
        for (const Json& s : steps) {
            ++tests;
            auto tc = suite.append_child("testcase");
            tc.append_attribute("name") = xmlText(textOf(s, "name")).c_str();
            tc.append_attribute("classname") = xmlText(serial).c_str();
            tc.append_attribute("time") = secondsBetween(textOf(s, "started_at"), textOf(s, "ended_at")).c_str();
            const std::string verdict = textOf(s, "verdict");
            const std::string detail = "value: " + textOf(s, "value") + " " + textOf(s, "unit") +
                                       "\nlow: " + textOf(s, "low") + "\nhigh: " + textOf(s, "high") +
                                       "\npattern: " + textOf(s, "pattern") +
                                       "\nhttp_status: " + textOf(s, "http_status");
            const std::string note = textOf(s, "note");
            if (verdict == "FAIL" || verdict == "ERROR") {
                auto f = tc.append_child(verdict == "FAIL" ? "failure" : "error");
                f.append_attribute("message") = xmlText(note.empty() ? verdict : note).c_str();
                f.append_attribute("type") = verdict.c_str();
                f.text().set(xmlText(detail).c_str());
                (verdict == "FAIL" ? failures : errors) += 1;
            } else if (verdict == "SKIP") {
                auto f = tc.append_child("skipped");
                if (!note.empty()) f.append_attribute("message") = xmlText(note).c_str();
                ++skipped;
            }
            auto out = tc.append_child("system-out");
            out.text().set(xmlText(textOf(s, "body")).c_str());
        }
        suite.append_attribute("tests") = tests;
        suite.append_attribute("failures") = failures;
        suite.append_attribute("errors") = errors;
        suite.append_attribute("skipped") = skipped;
        allTests += tests;
        allFailures += failures;
        allErrors += errors;
        allSkipped += skipped;
    }
    suites.append_attribute("tests") = allTests;
    suites.append_attribute("failures") = allFailures;
    suites.append_attribute("errors") = allErrors;
    suites.append_attribute("skipped") = allSkipped;
    std::ostringstream os;
    xml.save(os, "  ", pugi::format_default, pugi::encoding_utf8);
    return os.str();
}

}  // namespace kelpo::station
