// Request records bound from every body format, through the real binary.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "e2e/harness.hpp"

namespace kelpo::e2e {
namespace {
using namespace std::chrono_literals;

class Formats : public ::testing::Test {
protected:
    // Started per test (CTest runs each test in a process of its own anyway): a service that
    // cannot start then fails the test, where a failed suite set-up would only skip it.
    void SetUp() override {
        tmp_ = new TempDir();
        ServerOptions o;
        o.env["TMPDIR"] = tmp_->path();
        server_ = new ServerProcess(o);
    }
    void TearDown() override {
        delete server_;
        server_ = nullptr;
        delete tmp_;
        tmp_ = nullptr;
    }
    static bool tmpEmpty() { return std::filesystem::is_empty(tmp_->path()); }
    static std::optional<Response> post(const std::string& target, const std::string& type, const std::string& body) {
        std::string r = "POST " + target + " HTTP/1.1\r\nHost: t\r\n";
        if (!type.empty()) r += "Content-Type: " + type + "\r\n";
        r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return request(server_->port(), r);
    }
    static ServerProcess* server_;
    static TempDir* tmp_;
};
ServerProcess* Formats::server_ = nullptr;
TempDir* Formats::tmp_ = nullptr;

// MessagePack: fixmap, fixstr keys and values.
std::string mpStr(const std::string& s) { return std::string(1, static_cast<char>(0xa0U | s.size())) + s; }
std::string mpMap(const std::vector<std::pair<std::string, std::string>>& kv) {
    std::string out(1, static_cast<char>(0x80U | kv.size()));
    for (const auto& [k, v] : kv) out += mpStr(k) + v;
    return out;
}

std::string multipart(const std::string& boundary, const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += "--" + boundary + "\r\n" + p + "\r\n";
    return out + "--" + boundary + "--\r\n";
}

struct Case {
    const char* name;
    std::string target;
    std::string type;
    std::string body;
    int status;
    std::string newID;  // for 200 answers of the dummy endpoint setting
};

TEST_F(Formats, EveryContentTypeBindsOrFailsAsExpected) {
    const std::string bleset = "/configurations/bleset";
    const std::string mp = "multipart/form-data; boundary=XyZ";
    const Case cases[] = {
        {"xml child", bleset, "application/xml", "<DEP><ID>x1</ID></DEP>", 200, "x1"},
        {"xml any root", bleset, "text/xml; charset=utf-8", "<whatever a='1'><ID>x2</ID><Other/></whatever>", 200,
         "x2"},
        {"xml case counts", bleset, "application/xml", "<r><id>x</id></r>", 200, ""},
        {"xml grandchild ignored", bleset, "application/xml", "<r><a><ID>deep</ID></a></r>", 200, ""},
        {"xml escapes", bleset, "application/xml", "<r><ID>a&amp;b&lt;</ID></r>", 200, "a\\u0026b\\u003c"},
        {"xml malformed", bleset, "application/xml", "<r><ID>x</r>", 400, ""},
        {"xml entity not expanded", bleset, "application/xml",
         "<!DOCTYPE r [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><r><ID>&e;</ID></r>", 400, ""},
        {"yaml key", bleset, "application/x-yaml", "id: 77\n", 200, "77"},
        {"yaml quoted", bleset, "application/x-yaml", "other: 1\nid: \"C2:B6\"\n", 200, "C2:B6"},
        {"yaml upper key misses", bleset, "application/x-yaml", "ID: 77\n", 200, ""},
        {"yaml null", bleset, "application/x-yaml", "id: ~\n", 200, ""},
        {"yaml map value", bleset, "application/x-yaml", "id: {a: 1}\n", 400, ""},
        {"yaml malformed", bleset, "application/x-yaml", "id: [1, 2\n", 400, ""},
        {"msgpack map", bleset, "application/msgpack", mpMap({{"ID", mpStr("m1")}}), 200, "m1"},
        {"msgpack x-", bleset, "application/x-msgpack", mpMap({{"x", mpStr("y")}, {"ID", mpStr("m2")}}), 200, "m2"},
        {"msgpack case counts", bleset, "application/msgpack", mpMap({{"id", mpStr("m")}}), 200, ""},
        {"msgpack nil", bleset, "application/msgpack", mpMap({{"ID", "\xc0"}}), 200, ""},
        {"msgpack int value", bleset, "application/msgpack", mpMap({{"ID", "\x05"}}), 400, ""},
        {"msgpack not a map", bleset, "application/msgpack", "\x91\x01", 400, ""},
        {"msgpack truncated", bleset, "application/msgpack", std::string("\x81\xa2") + "ID\xa5" + "ab", 400, ""},
        {"multipart value", bleset, mp, multipart("XyZ", {"Content-Disposition: form-data; name=\"ID\"\r\n\r\nmp1"}),
         200, "mp1"},
        {"multipart file is no value", bleset, mp,
         multipart("XyZ", {"Content-Disposition: form-data; name=\"ID\"; filename=\"a.txt\"\r\n\r\nfile"}), 200, ""},
        {"multipart after query", bleset + "?ID=q", mp,
         multipart("XyZ", {"Content-Disposition: form-data; name=\"ID\"\r\n\r\nmp"}), 200, "q"},
        {"multipart broken is ignored", bleset, mp, "--XyZ\r\nno end", 200, ""},
        {"multipart preamble", bleset, mp,
         "preamble\r\n" + multipart("XyZ", {"Content-Disposition: form-data; name=\"ID\"\r\n\r\nok"}) + "epilogue", 200,
         "ok"},
    };
    for (const auto& c : cases) {
        auto r = post(c.target, c.type, c.body);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
        if (c.status == 200) {
            EXPECT_EQ(r->body, R"({"newID":")" + c.newID + R"(","status":"OK"})") << c.name;
        } else {
            EXPECT_EQ(r->body, R"({"data":"bad input"})") << c.name;
        }
    }
}

TEST_F(Formats, BleReadingBindsMacFromEveryFormat) {
    // Nothing is ever heard on this machine: a bound request is answered 404, a failed bind 400.
    const Case cases[] = {
        {"json", "/test/ble", "application/json", R"({"mac":"C2:B6:48:17:48:A8"})", 404, ""},
        {"form", "/test/ble", "application/x-www-form-urlencoded", "mac=C2%3AB6", 404, ""},
        {"query", "/test/ble?mac=C2:B6", "", "", 404, ""},
        {"xml", "/test/ble", "application/xml", "<EPMac><Mac>C2</Mac></EPMac>", 404, ""},
        {"yaml", "/test/ble", "application/x-yaml", "mac: C2\n", 404, ""},
        {"msgpack", "/test/ble", "application/msgpack", mpMap({{"Mac", mpStr("C2")}}), 404, ""},
        {"json type error", "/test/ble", "application/json", R"({"mac":1})", 400, ""},
        {"yaml malformed", "/test/ble", "application/x-yaml", "mac: [", 400, ""},
    };
    for (const auto& c : cases) {
        auto r = post(c.target, c.type, c.body);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
        EXPECT_EQ(r->body, c.status == 404 ? R"({"error":"no ep found"})" : R"({"data":"bad input"})") << c.name;
    }
}

TEST_F(Formats, SerialNumberBindsSnFromEveryFormat) {
    // Mock mode hands the bound number to the parser as the script's output would be.
    const std::string mp = "multipart/form-data; boundary=XyZ";
    const Case cases[] = {
        {"json", "/sn", "application/json", R"({"SN":"123"})", 200, "123"},
        {"json key case", "/sn", "application/json", R"({"sn":"124"})", 200, "124"},
        {"form", "/sn", "application/x-www-form-urlencoded", "sn=125", 200, "125"},
        {"form key is exact", "/sn", "application/x-www-form-urlencoded", "SN=126", 200, ""},
        {"query", "/sn?sn=127", "", "", 200, "127"},
        {"multipart", "/sn", mp, multipart("XyZ", {"Content-Disposition: form-data; name=\"sn\"\r\n\r\n128"}), 200,
         "128"},
        {"xml", "/sn", "application/xml", "<SNDto><SN>129</SN></SNDto>", 200, "129"},
        {"yaml", "/sn", "application/x-yaml", "sn: 130\n", 200, "130"},
        {"msgpack", "/sn", "application/msgpack", mpMap({{"SN", mpStr("131")}}), 200, "131"},
        {"xml malformed", "/sn", "application/xml", "<SNDto><SN>1</SNDto>", 400, ""},
        {"msgpack not a map", "/sn", "application/msgpack", mpStr("1"), 400, ""},
    };
    for (const auto& c : cases) {
        auto r = post(c.target, c.type, c.body);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
        EXPECT_EQ(r->body, c.status == 200 ? R"({"sn":")" + c.newID + R"(","status":"OK"})" : R"({"data":"bad input"})")
            << c.name;
    }
}

TEST_F(Formats, HostileBodiesAreAnsweredPromptlyAndServingGoesOn) {
    std::string aliasBomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'k'; ++c) {
        const std::string prev(1, static_cast<char>(c - 1));
        aliasBomb += std::string(1, c) + ": &" + c + " [*" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" +
                     prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
    }
    aliasBomb += "id: *k\n";
    std::string nestedXml;
    for (int i = 0; i < 50000; ++i) nestedXml += "<a>";
    std::string nestedMsgpack(200000, '\x91');
    const Case cases[] = {
        {"yaml alias bomb", "/configurations/bleset", "application/x-yaml", aliasBomb, 400, ""},
        {"yaml deep", "/configurations/bleset", "application/x-yaml", std::string(100000, '['), 400, ""},
        {"xml deep", "/configurations/bleset", "application/xml", nestedXml, 400, ""},
        {"msgpack deep", "/configurations/bleset", "application/msgpack", nestedMsgpack, 400, ""},
        {"json deep", "/configurations/bleset", "application/json", std::string(100000, '['), 400, ""},
    };
    for (const auto& c : cases) {
        auto r = post(c.target, c.type, c.body);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
    }

    // A million tiny multipart parts and a body of 100 MB: refused or ignored without
    // holding it, and no temporary file is left behind.
    std::string many;
    many.reserve(40u << 20);
    for (int i = 0; i < 1000000; ++i) many += "--B\r\nContent-Disposition: form-data; name=\"p\"\r\n\r\nx\r\n";
    many += "--B--\r\n";
    auto r = post("/configurations/bleset?ID=still", "multipart/form-data; boundary=B", many);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"newID":"still","status":"OK"})");

    Client big(server_->port());
    big.send(
        "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=B\r\n"
        "Content-Length: 104857600\r\n\r\n--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n");
    const std::string chunk(1 << 20, 'z');
    for (int i = 0; i < 100; ++i) big.send(chunk);
    auto answer = big.read(30s);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(tmpEmpty()) << "temporary files of the request are removed when it ends";

    auto ping = request(server_->port(), "GET /_ping HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);
}

// File parts past the 32 MiB held in memory go to temporary files: at most 16 MiB per body
// and 32 MiB for all bodies together. A body past either is ignored as one that cannot be
// parsed (nothing binds from it), its files go at once, and serving goes on.
TEST_F(Formats, TemporaryFilesAreBoundedPerBodyAndAcrossBodies) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // The value part, a first file that stays in memory (20 MiB) and a second one that no
    // longer fits there, so all of it goes to a temporary file.
    const std::string held(20 * kMiB, 'a');
    auto upToEnd = [&](const std::string& id, std::size_t spilled) {
        return "--B\r\nContent-Disposition: form-data; name=\"ID\"\r\n\r\n" + id +
               "\r\n--B\r\nContent-Disposition: form-data; name=\"a\"; filename=\"a\"\r\n\r\n" + held +
               "\r\n--B\r\nContent-Disposition: form-data; name=\"b\"; filename=\"b\"\r\n\r\n" +
               std::string(spilled, 'b') + "\r\n";
    };
    const std::string end = "--B--\r\n";
    auto head = [](std::size_t length) {
        return "POST /configurations/bleset HTTP/1.1\r\nHost: t\r\nContent-Type: multipart/form-data; boundary=B\r\n"
               "Content-Length: " +
               std::to_string(length) + "\r\n\r\n";
    };
    auto onDisk = [] {
        std::uintmax_t total = 0;
        for (const auto& e : std::filesystem::directory_iterator(tmp_->path())) total += e.file_size();
        return total;
    };
    auto filesOnDisk = [] {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(tmp_->path()))
            names.insert(e.path().filename().string());
        return names;
    };
    auto expectNewID = [](const std::optional<Response>& r, const std::string& id) {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, R"({"newID":")" + id + R"(","status":"OK"})");
    };

    // One body: under its bound it binds; past it, it is ignored and its file is gone.
    const std::size_t under = 12 * kMiB + 100 * 1024;
    const std::size_t past = 16 * kMiB + 100 * 1024;
    for (const auto& [spilled, id] : {std::pair{under, std::string("fits")}, std::pair{past, std::string()}}) {
        const std::string body = upToEnd("fits", spilled) + end;
        Client c(server_->port());
        c.send(head(body.size()) + body);
        expectNewID(c.read(30s), id);
        EXPECT_TRUE(tmpEmpty());
    }

    // Two bodies held before their end keep their files; a third that needs more than is
    // left of the 32 MiB fails at once while they go on, and they bind when they end.
    const std::string body = upToEnd("x", under);
    std::vector<std::unique_ptr<Client>> holding;
    for (int i = 0; i < 2; ++i) {
        holding.push_back(std::make_unique<Client>(server_->port()));
        holding.back()->send(head(body.size() + end.size()) + upToEnd(std::to_string(i), under));
    }
    // The service reads a body in pieces of up to 64 KiB, so the last piece of each may
    // wait for the end.
    const std::size_t heldOnDisk = 2 * (under - 64 * 1024);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (onDisk() < heldOnDisk && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_GE(onDisk(), heldOnDisk);
    ASSERT_LE(onDisk(), 2 * under);
    // The held bodies' last pieces may still be landing, so their files are compared by name
    // and bound, not by a size read at one instant.
    const auto heldFiles = filesOnDisk();
    ASSERT_EQ(heldFiles.size(), 2U);

    Client third(server_->port());
    third.send(head(body.size() + end.size()) + body + end);
    expectNewID(third.read(30s), "");
    EXPECT_EQ(filesOnDisk(), heldFiles) << "only the held bodies' files are left";
    EXPECT_LE(onDisk(), 2 * under);

    for (int i = 0; i < 2; ++i) {
        holding[static_cast<std::size_t>(i)]->send(end);
        expectNewID(holding[static_cast<std::size_t>(i)]->read(30s), std::to_string(i));
    }
    EXPECT_TRUE(tmpEmpty());

    // The third body fits once the others have ended.
    Client again(server_->port());
    again.send(head(body.size() + end.size()) + body + end);
    expectNewID(again.read(30s), "x");
    EXPECT_TRUE(tmpEmpty());
}

TEST(Sensors, WithoutRadioOrBusEveryRouteStillServes) {
    ServerProcess s;
    EXPECT_NE(s.err().find("Aborted due to error in opening new device socket bluetooth hci: "), std::string::npos)
        << s.err();

    const auto start = std::chrono::steady_clock::now();
    auto ble =
        request(s.port(),
                "POST /test/ble HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: 27\r\n\r\n"
                "{\"mac\":\"C2:B6:48:17:48:A8\"}");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(ble);
    EXPECT_EQ(ble->status, 404);
    EXPECT_EQ(ble->body, R"({"error":"no ep found"})");
    // Without a device object nothing is set up, so the first request does not wait 2 s.
    EXPECT_LT(took, 1500ms);
    EXPECT_TRUE(s.waitForErr("no ep found\n"));

    auto bad =
        request(s.port(),
                "POST /test/ble HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);

    auto temp = request(s.port(), "GET /test/temp HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(temp);
    EXPECT_EQ(temp->status, 500);
    EXPECT_EQ(temp->body, R"({"error":"temperature sensor is not connected"})");
    EXPECT_EQ(temp->header("Content-Type"), "application/json; charset=utf-8");
}

}  // namespace
}  // namespace kelpo::e2e
