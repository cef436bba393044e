// The device command endpoints of the real binary, in mock mode and in real mode with fake
// device tools: on PATH and at the device's own absolute paths, in a private mount namespace.
// Each fake tool records its arguments and its standard input in the service's working
// directory, which the test shares.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "e2e/harness.hpp"

namespace kelpo::e2e {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// sha256 of "quillpen58", the key the fake wpa_passphrase derives for the factory value.
const std::string kFactoryKey = "9fdf9c008d04882e70bcf75e9349c5ee8214cf9c24bac94248e7876b690dd92f";

std::string blockFor(const std::string& key) { return "network={\n\tssid=\"Kestro_Cellular\"\n\tpsk=" + key + "\n}\n"; }

// A tool that appends "name <arg>..." to ./calls, keeps its standard input in ./name.stdin,
// prints ./name.out when present, and ends with the status in ./name.rc (0 when absent).
std::string recordingTool(const std::string& name, const std::string& beforeExit = "") {
    return "#!/bin/sh\nPATH=/usr/bin:/bin\n"
           "rec=" +
           name +
           "\nfor a in \"$@\"; do rec=\"$rec <$a>\"; done\n"
           "printf '%s\\n' \"$rec\" >> ./calls\n"
           "cat > ./" +
           name +
           ".stdin\n"
           "[ -f ./" +
           name + ".out ] && cat ./" + name + ".out\n" + beforeExit + "\nexit \"$(cat ./" + name +
           ".rc 2>/dev/null || echo 0)\"\n";
}

// Prints what wpa_passphrase prints when it reads the passphrase from standard input: a
// note, then the network block with the passphrase in a comment and the derived key
// (sha256 here, so a test can tell which passphrase arrived).
std::string fakeWpaPassphrase() {
    return "#!/bin/sh\nPATH=/usr/bin:/bin\n"
           "rec=wpa_passphrase\nfor a in \"$@\"; do rec=\"$rec <$a>\"; done\n"
           "printf '%s\\n' \"$rec\" >> ./calls\n"
           "in=$(cat; echo x); in=${in%x}\n"
           "printf '%s' \"$in\" > ./wpa_passphrase.stdin\n"
           "pass=$(printf '%s' \"$in\" | head -n 1)\n"
           "key=$(printf '%s' \"$pass\" | sha256sum | cut -c1-64)\n"
           // A gate (a FIFO) holds every instance until the test opens and closes it, so
           // that concurrent readings reach their writes together. The time-out only guards
           // against a test that never closes it, so it outlasts the test's own wait for
           // the last instance to arrive (a 10 s one let the first instances slip through
           // on a loaded machine, and the gate never held all of them).
           "[ -p ./gate ] && timeout 120 cat ./gate > /dev/null\n"
           "echo '# reading passphrase from stdin'\n"
           "printf 'network={\\n\\tssid=\"%s\"\\n\\t#psk=\"%s\"\\n\\tpsk=%s\\n' \"$1\" \"$pass\" \"$key\"\n"
           // An optional long field makes the block, and so its write, as large as wanted.
           "[ -f ./wpa_passphrase.pad ] && printf '\\tid_str=\"%s\"\\n' \"$(cat ./wpa_passphrase.pad)\"\n"
           "echo '}'\n"
           "exit \"$(cat ./wpa_passphrase.rc 2>/dev/null || echo 0)\"\n";
}

std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The service with fake tools. Real mode unless told otherwise; the tools on PATH are the
// only programs it finds there (never this machine's own reboot).
class Device : public ToolServer {
public:
    struct Setup {
        bool mock = false;
        std::map<std::string, std::pair<std::string, mode_t>> rootFiles;
        std::map<std::string, std::string> env;
        std::vector<std::string> withoutTools;  // left off PATH
        std::string mode = "release";
        bool waitReady = true;
    };

    Device() : Device(Setup{}) {}
    explicit Device(const Setup& setup) : ToolServer(tools(setup), options(setup)) {}

    void put(const std::string& name, const std::string& content, mode_t mode = 0644) const {
        const std::string p = work(name);
        {
            std::ofstream f(p, std::ios::binary | std::ios::trunc);
            f << content;
        }
        ::chmod(p.c_str(), mode);
    }
    [[nodiscard]] std::string calls() const { return readFile(work("calls")); }
    [[nodiscard]] std::string conf() const { return readFile(inRoot("/data/network/wpa_supplicant.conf")); }

private:
    static std::map<std::string, std::string> tools(const Setup& setup) {
        std::map<std::string, std::string> onPath = {
            {"wpa_passphrase", fakeWpaPassphrase()},
            {"iw", recordingTool("iw")},
            {"reboot", recordingTool("reboot", "[ -f ./reboot.sleep ] && sleep \"$(cat ./reboot.sleep)\"")},
            {"hciconfig", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> ./hciconfig.calls\n"},
        };
        for (const std::string& name : setup.withoutTools) onPath.erase(name);
        return onPath;
    }
    static ServerOptions options(const Setup& setup) {
        ServerOptions o;
        o.mock = setup.mock;
        o.mode = setup.mode;
        o.waitReady = setup.waitReady;
        o.env = setup.env;
        o.rootFiles = {
            {"/usr/bin/pexo_id", {recordingTool("pexo_id"), 0755}},
            {"/etc/toggle_access_point.sh", {recordingTool("toggle"), 0755}},
            {"/data/network/", {"", 0755}},
        };
        for (const auto& [path, file] : setup.rootFiles) o.rootFiles[path] = file;
        return o;
    }
};

bool hasMessage(const std::string& err, const std::string& message) {
    const auto msgs = logMessages(err);
    return std::find(msgs.begin(), msgs.end(), message) != msgs.end();
}

// Waits until standard output from `from` on holds `n` request log lines for the path.
bool waitForLogLines(ServerProcess& s, std::size_t from, std::size_t n, const std::string& methodAndPath) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (count(s.out().substr(std::min(from, s.out().size())), methodAndPath + "\n") < n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Standard output without the request log lines: what handlers printed, in order.
std::string printsIn(const std::string& out) {
    static const std::regex logLine(R"(\[KELPO\] \d{4}/\d{2}/\d{2} - [^\n]*\n)");
    return std::regex_replace(out, logLine, "");
}

// How many other processes hold the file open (any mount namespace: compared by inode).
std::size_t openersOf(const std::string& path) {
    struct stat target {};
    if (::stat(path.c_str(), &target) != 0) return 0;
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string pid = proc.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
        std::error_code fdEc;
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fdEc)) {
            struct stat st {};
            if (::stat(fd.path().c_str(), &st) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino) {
                ++n;
                break;
            }
        }
    }
    return n;
}

// --- mock mode ---

TEST(DevicesMock, AnswersFromBuiltInSamplesWithoutTouchingTheDevice) {
    Device::Setup setup;
    setup.mock = true;
    Device d(setup);
    const int port = d.port();
    expectJson(get(port, "/sn"), 200, R"({"sn":"100116001","status":"OK"})");
    expectJson(get(port, "/fw"), 200, R"({"fwVersion":"00.10.00.0897","status":"OK"})");
    expectJson(get(port, "/test/wifi"), 200, R"({"status":"OK","wifi":-45})");
    expectJson(get(port, "/test/wifi"), 200, R"({"status":"OK","wifi":-45})");

    struct Case {
        std::string type, body, sn;
    } cases[] = {
        {"application/json", R"({"sn":"KTV6-100116001"})", ""},
        {"application/json", R"({"sn":"100116001"})", "100116001"},
        {"application/x-www-form-urlencoded", "sn=42%3B+rm+-rf", "42"},
        {"application/json", "{}", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        expectJson(post(port, "/sn", c.type, c.body), 200, R"({"sn":")" + c.sn + R"(","status":"OK"})", c.body);
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    const CurlResult viaCurl = curl({"-X", "POST", "--data", "sn=100116001", url + "/sn"});
    EXPECT_EQ(viaCurl.status, 0) << viaCurl.err;
    EXPECT_EQ(viaCurl.out, R"({"sn":"100116001","status":"OK"})");
    for (const std::string& body : {std::string(), std::string(R"({"version":"9"})")}) {
        expectJson(post(port, "/fw", "application/json", body), 400,
                   R"({"version":"FW script should be excuted on client side"})", body);
    }

    // Nothing ran, nothing was written; only the final-result prints reached standard output.
    EXPECT_FALSE(fs::exists(d.work("calls"))) << d.calls();
    EXPECT_FALSE(fs::exists(d.inRoot("/data/network/wpa_supplicant.conf")));
    ASSERT_TRUE(waitForLogLines(d.server(), 0, 2, "GET      /test/wifi"));
    // Prints carry no line end: the two readings' run together.
    EXPECT_EQ(printsIn(d.server().out()), "wifi final result: -45wifi final result: -45") << d.server().out();
    const std::string err = d.server().err();
    EXPECT_EQ(err.find("FW version sent"), std::string::npos);
    EXPECT_EQ(err.find("going to run command"), std::string::npos);
}

TEST(DevicesMock, BadSerialNumberBodyIs400BadInput) {
    Device::Setup setup;
    setup.mock = true;
    Device d(setup);
    for (const std::string& body : {std::string(R"({"sn":5})"), std::string(), std::string(R"({"sn":)")}) {
        auto r = post(d.port(), "/sn", "application/json", body);
        ASSERT_TRUE(r) << body;
        EXPECT_EQ(r->status, 400) << body;
        EXPECT_EQ(r->body, R"({"data":"bad input"})") << body;
        EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8") << body;
    }
}

// --- serial number and firmware, real mode ---

TEST(DevicesReal, SerialNumberFromTheIdentityToolAndTheProgrammingScript) {
    Device d;
    const int port = d.port();

    struct ReadCase {
        std::string out;
        int rc;
        std::string sn;
    } reads[] = {
        {"KTV6-100116001\n", 0, "100116001"},
        {"KTV6-100116001", 1, "100116001"},  // a failing tool still yields what it printed
        {"x-y-12\n", 0, ""},
        {"no dash here\n", 0, "error - fix regex"},
    };
    for (const auto& c : reads) {
        d.put("pexo_id.out", c.out);
        d.put("pexo_id.rc", std::to_string(c.rc));
        const std::size_t errBefore = d.server().err().size();
        expectJson(get(port, "/sn"), 200, R"({"sn":")" + c.sn + R"(","status":"OK"})", c.out);
        const std::string err = d.server().err().substr(errBefore);
        EXPECT_TRUE(hasMessage(err, "going to run command: /usr/bin/pexo_id")) << err;
        EXPECT_EQ(hasMessage(err, "err while running commannd exit status 1"), c.rc == 1) << err;
    }
    EXPECT_EQ(d.calls(), "pexo_id\npexo_id\npexo_id\npexo_id\n");  // no arguments
    EXPECT_EQ(readFile(d.work("pexo_id.stdin")), "");

    // The programming script sits in the working directory; its argument arrives unchanged.
    d.put("kelpo_sn_prog.sh", recordingTool("sn_prog"), 0755);
    fs::remove(d.work("calls"));
    struct ProgCase {
        std::string type, body, arg, out, sn;
    } progs[] = {
        {"application/json", R"({"sn":"100116001"})", "100116001", "100116001 programmed\n", "100116001"},
        {"application/json", R"({"sn":"7; touch pwned $(id) `id` | x"})", "7; touch pwned $(id) `id` | x", "7\n", "7"},
        {"application/json", "{}", "", "programming failed\n", ""},
        {"", "", "", "", ""},
    };
    std::string expectedCalls;
    for (const auto& c : progs) {
        d.put("sn_prog.out", c.out);
        expectJson(post(port, "/sn", c.type, c.body), 200, R"({"sn":")" + c.sn + R"(","status":"OK"})", c.body);
        expectedCalls += "sn_prog <" + c.arg + ">\n";
    }
    EXPECT_EQ(d.calls(), expectedCalls);
    EXPECT_FALSE(fs::exists(d.work("pwned")));
    EXPECT_TRUE(hasMessage(d.server().err(), "going to run command: ./kelpo_sn_prog.sh"));

    // A script that is gone: both runner lines, and still an answer.
    fs::remove(d.work("kelpo_sn_prog.sh"));
    const std::size_t errBefore = d.server().err().size();
    expectJson(post(port, "/sn", "application/json", R"({"sn":"1"})"), 200, R"({"sn":"","status":"OK"})");
    const auto msgs = logMessages(d.server().err().substr(errBefore));
    ASSERT_EQ(msgs.size(), 2u) << d.server().err();
    EXPECT_EQ(msgs[0], "going to run command: ./kelpo_sn_prog.sh");
    EXPECT_EQ(msgs[1].rfind("err while running commannd ", 0), 0u) << msgs[1];
}

// A number that holds a NUL byte cannot reach the script whole: it is never programmed
// shortened. The runner reports a start failure and the answer's "sn" is empty, in every
// format that can carry the byte.
TEST(DevicesReal, SerialNumberWithANulByteIsNeverProgrammedShortened) {
    using namespace std::string_literals;
    Device d;
    d.put("kelpo_sn_prog.sh", recordingTool("sn_prog"), 0755);
    d.put("sn_prog.out", "123\n");
    struct Case {
        std::string label, path, type, body;
    } cases[] = {
        {"json", "/sn", "application/json", R"({"sn":"123\u0000456"})"},
        {"form", "/sn", "application/x-www-form-urlencoded", "sn=777%00888"},
        {"query", "/sn?sn=123%00456", "", ""},
        {"yaml", "/sn", "application/x-yaml", "sn: \"123\\0456\"\n"},
        {"msgpack", "/sn", "application/msgpack",
         "\x81\xa2SN\xa7"
         "123\0"
         "456"s},
        {"multipart", "/sn", "multipart/form-data; boundary=XyZ",
         "--XyZ\r\nContent-Disposition: form-data; name=\"sn\"\r\n\r\n123\0"
         "456\r\n--XyZ--\r\n"s},
        {"xml", "/sn", "application/xml", "<r><SN>123&#0;456</SN></r>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::size_t errBefore = d.server().err().size();
        expectJson(post(d.port(), c.path, c.type, c.body), 200, R"({"sn":"","status":"OK"})", c.label);
        EXPECT_EQ(logMessages(d.server().err().substr(errBefore)),
                  (std::vector<std::string>{
                      "going to run command: ./kelpo_sn_prog.sh",
                      "err while running commannd start ./kelpo_sn_prog.sh: argument 1 holds a NUL byte"}));
    }
    EXPECT_FALSE(fs::exists(d.work("calls"))) << d.calls();

    // Without the byte the same script runs and programs the number.
    expectJson(post(d.port(), "/sn", "application/json", R"({"sn":"123"})"), 200, R"({"sn":"123","status":"OK"})");
    EXPECT_EQ(d.calls(), "sn_prog <123>\n");
}

TEST(DevicesReal, FirmwareVersionFromTheDescriptionFile) {
    const std::string content = "pexo-node version: 01.02.03\n\t commit: abc\n\t env:\n";
    Device::Setup setup;
    setup.rootFiles["/etc/kestro_version"] = {content, 0644};
    Device d(setup);
    expectJson(get(d.port(), "/fw"), 200, R"({"fwVersion":"01.02.03","status":"OK"})");
    EXPECT_NE(d.server().err().find(" FW version sent: " + content), std::string::npos) << d.server().err();
    EXPECT_EQ(d.server().err().find(content + "\n"), std::string::npos);  // no second line end

    struct Case {
        std::string content, version;
    } cases[] = {
        {"pexo-node version: x1\nversion: 2.0", ""},
        {"no version line", "error - fix regex"},
        {"", "error - fix regex"},
        {"a version: 1,2.3 version: 9", "1,2.3"},
    };
    for (const auto& c : cases) {
        {
            std::ofstream f(d.inRoot("/etc/kestro_version"), std::ios::trunc);
            f << c.content;
        }
        expectJson(get(d.port(), "/fw"), 200, R"({"fwVersion":")" + c.version + R"(","status":"OK"})", c.content);
        EXPECT_TRUE(d.server().err().find("FW version sent: " + c.content + "\n") != std::string::npos);
    }

    // Unreadable (a directory) and missing: the one 500 answer, no "sent" line.
    fs::remove(d.inRoot("/etc/kestro_version"));
    fs::create_directory(d.inRoot("/etc/kestro_version"));
    for (int i = 0; i < 2; ++i) {
        const std::size_t errBefore = d.server().err().size();
        auto r = get(d.port(), "/fw");
        expectJson(r, 500, R"({"error":"cannot get the FW version"})");
        EXPECT_EQ(logMessages(d.server().err().substr(errBefore)), std::vector<std::string>{"cannot read the FW file"});
        fs::remove(d.inRoot("/etc/kestro_version"));
    }
}

// --- Wi-Fi reading, real mode ---

TEST(DevicesReal, EachReadingAppendsOneBlockWithoutTheClearPassphrase) {
    Device d;
    const std::string link = "Connected to 00:11:22:33:44:55 (on wlan0)\n\tsignal: -61 dBm\n";
    d.put("iw.out", link);
    for (int i = 0; i < 3; ++i) {
        expectJson(get(d.port(), "/test/wifi"), 200, R"({"status":"OK","wifi":-61})");
    }
    const std::string conf = d.conf();
    EXPECT_EQ(conf, blockFor(kFactoryKey) + blockFor(kFactoryKey) + blockFor(kFactoryKey));
    EXPECT_EQ(conf.find("quillpen58"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(d.inRoot("/data/network/wpa_supplicant.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // The passphrase only on standard input; iw with its two arguments and no input.
    EXPECT_EQ(d.calls(),
              "wpa_passphrase <Kestro_Cellular>\niw <wlan0> <link>\n"
              "wpa_passphrase <Kestro_Cellular>\niw <wlan0> <link>\n"
              "wpa_passphrase <Kestro_Cellular>\niw <wlan0> <link>\n");
    EXPECT_EQ(readFile(d.work("wpa_passphrase.stdin")), "quillpen58\n");
    EXPECT_EQ(readFile(d.work("iw.stdin")), "");

    ASSERT_TRUE(waitForLogLines(d.server(), 0, 3, "GET      /test/wifi"));
    const std::string trace = "after the iw waln0: " + link + "wifi final result: -61";
    EXPECT_EQ(printsIn(d.server().out()), trace + trace + trace) << d.server().out();
    EXPECT_EQ(d.server().err().find("quillpen58"), std::string::npos);
}

TEST(DevicesReal, ExistingConfigurationKeepsItsModeAndContent) {
    const std::string head = "ctrl_interface=/var/run/wpa_supplicant\nupdate_config=1\n";
    Device::Setup setup;
    setup.rootFiles["/data/network/wpa_supplicant.conf"] = {head, 0640};
    Device d(setup);
    d.put("iw.out", "\tsignal: -50 dBm\n");
    expectJson(get(d.port(), "/test/wifi"), 200, R"({"status":"OK","wifi":-50})");
    expectJson(get(d.port(), "/test/wifi"), 200, R"({"status":"OK","wifi":-50})");
    EXPECT_EQ(d.conf(), head + blockFor(kFactoryKey) + blockFor(kFactoryKey));
    struct stat st {};
    ASSERT_EQ(::stat(d.inRoot("/data/network/wpa_supplicant.conf").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(DevicesReal, LinkReportsAndTheirReadings) {
    Device d;
    struct Case {
        std::string report;
        int status;
        std::string body;
        std::string prints;  // after "after the iw waln0: <report>"
        std::string logged;  // conversion failure, or empty
    } cases[] = {
        {"Not connected.", 500, R"({"status":"OK","wifi":"wifi not connected - move to wifi mode"})",
         "why are we here: 0", ""},
        {"Not connected.\n", 200, R"({"status":"OK","wifi":0})", "wifi final result: error - fix regex",
         "some error changing wifi reading to int parsing \"error - fix regex\": invalid syntax"},
        {"\tsignal: - dBm\n", 200, R"({"status":"OK","wifi":0})", "wifi final result: -",
         "some error changing wifi reading to int parsing \"-\": invalid syntax"},
        {"\tsignal: 0\n\tsignal: -61 dBm\n", 200, R"({"status":"OK","wifi":-61})", "wifi final result: -61", ""},
        {"signal: -2147483648", 200, R"({"status":"OK","wifi":-2147483648})", "wifi final result: -2147483648", ""},
        {"signal: -99999999999 dBm", 200, R"({"status":"OK","wifi":-2147483648})", "wifi final result: -99999999999",
         "some error changing wifi reading to int parsing \"-99999999999\": value out of range"},
        {"", 200, R"({"status":"OK","wifi":0})", "wifi final result: error - fix regex",
         "some error changing wifi reading to int parsing \"error - fix regex\": invalid syntax"},
    };
    // The answer reaches the client before its request log line is written: wait for each
    // line, the start-up probe's included, before taking the next request's output apart.
    const auto waitLogged = [&](const std::string& line, std::size_t n) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (count(d.server().out(), line) < n && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return count(d.server().out(), line) >= n;
    };
    ASSERT_TRUE(waitLogged("GET      /_ping\n", 1));
    for (const auto& c : cases) {
        d.put("iw.out", c.report);
        const std::size_t outBefore = d.server().out().size();
        const std::size_t errBefore = d.server().err().size();
        expectJson(get(d.port(), "/test/wifi"), c.status, c.body, c.report);
        ASSERT_TRUE(waitForLogLines(d.server(), outBefore, 1, "GET      /test/wifi"));
        const std::string out = d.server().out().substr(outBefore);
        EXPECT_EQ(printsIn(out), "after the iw waln0: " + c.report + c.prints) << out;
        const auto msgs = logMessages(d.server().err().substr(errBefore));
        EXPECT_EQ(msgs, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged}) << c.report;
    }
    EXPECT_EQ(count(d.conf(), "network={"), std::size(cases));
}

TEST(DevicesReal, ConfigurationFailuresAnswer500AndSkipTheReading) {
    {
        Device d;
        d.put("wpa_passphrase.rc", "1");
        const std::size_t errBefore = d.server().err().size();
        expectJson(get(d.port(), "/test/wifi"), 500, R"({"error":"failed to run wpa_passphrase"})");
        EXPECT_EQ(logMessages(d.server().err().substr(errBefore)),
                  std::vector<std::string>{"failed to run wpa_passphrase"});
        EXPECT_EQ(d.calls(), "wpa_passphrase <Kestro_Cellular>\n");  // iw never ran
        EXPECT_FALSE(fs::exists(d.inRoot("/data/network/wpa_supplicant.conf")));
    }
    {
        Device::Setup setup;
        setup.withoutTools = {"wpa_passphrase"};
        Device d(setup);
        expectJson(get(d.port(), "/test/wifi"), 500, R"({"error":"failed to run wpa_passphrase"})");
        EXPECT_FALSE(fs::exists(d.work("calls")));
    }
    {
        // No /data/network directory: the file cannot be created.
        Device d;
        fs::remove_all(d.inRoot("/data/network"));
        const std::size_t errBefore = d.server().err().size();
        expectJson(get(d.port(), "/test/wifi"), 500, R"({"error":"failed to open the conf file"})");
        EXPECT_EQ(logMessages(d.server().err().substr(errBefore)),
                  std::vector<std::string>{"failed to open the conf file open /data/network/wpa_supplicant.conf: "
                                           "No such file or directory"});
        EXPECT_EQ(d.calls(), "wpa_passphrase <Kestro_Cellular>\n");
    }
    {
        // A configuration that takes no more bytes: the write fails, nothing is read.
        Device d;
        fs::create_symlink("/dev/full", d.inRoot("/data/network/wpa_supplicant.conf"));
        const std::size_t errBefore = d.server().err().size();
        expectJson(get(d.port(), "/test/wifi"), 500, R"({"error":"failed to write the wifi conf"})");
        EXPECT_EQ(d.server().err().substr(errBefore).substr(20),
                  "failed to write the wifi conf write /data/network/wpa_supplicant.conf: No space left on device \n");
        EXPECT_EQ(d.calls(), "wpa_passphrase <Kestro_Cellular>\n");
    }
}

TEST(DevicesReal, FiftyConcurrentReadingsAppendFiftyWholeBlocks) {
    if (emulated()) {
        // Seen in two of six runs of the board stage on a loaded machine: three readings
        // never started their tool and waited forever. qemu-user runs posix_spawn's vfork as a
        // real fork of the emulator, and a child forked while fifty guest threads run is the
        // likely place they hung (not caught in the act: it did not recur while watched). On
        // the board the spawn is the kernel's vfork; natively and under the sanitizers this
        // test runs in full.
        GTEST_SKIP() << "not under emulation: qemu-user emulates vfork with a fork of the emulator, which "
                        "can hang a child before exec while fifty guest threads spawn at once";
    }
    Device d;
    d.put("iw.out", "\tsignal: -45 dBm\n");
    const std::string pad(32 * 1024, 'k');
    d.put("wpa_passphrase.pad", pad);
    ASSERT_EQ(::mkfifo(d.work("gate").c_str(), 0600), 0);
    // Read-write, so opening does not wait for a reader and readers never wait to open.
    const int gate = ::open(d.work("gate").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(gate, 0);
    constexpr std::size_t kReadings = 50;
    std::vector<std::optional<Response>> answers(kReadings);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kReadings; ++i) {
        threads.emplace_back([&, i] {
            Client c(d.port());
            c.send("GET /test/wifi HTTP/1.1\r\nHost: t\r\n\r\n");
            answers[i] = c.read(150s);
        });
    }
    // Every wpa_passphrase waits at the gate, reading from it while we hold its only
    // writer; closing that lets all of them through at once. (Generous bounds: under an
    // emulator on a busy machine fifty spawns take a while.)
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (openersOf(d.work("gate")) < kReadings && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(openersOf(d.work("gate")), kReadings);
    // Gone before it closes: an instance that arrives late finds no gate to wait at, rather
    // than a FIFO with no writer left.
    fs::remove(d.work("gate"));
    ::close(gate);
    for (auto& t : threads) t.join();
    for (std::size_t i = 0; i < kReadings; ++i) {
        expectJson(answers[i], 200, R"({"status":"OK","wifi":-45})", std::to_string(i));
    }
    const std::string block =
        "network={\n\tssid=\"Kestro_Cellular\"\n\tpsk=" + kFactoryKey + "\n\tid_str=\"" + pad + "\"\n}\n";
    std::string expected;
    for (std::size_t i = 0; i < kReadings; ++i) expected += block;
    const std::string conf = d.conf();
    EXPECT_TRUE(conf == expected) << conf.size() << " bytes for " << expected.size() << ", " << count(conf, block)
                                  << " whole blocks";
}

// --- fatal paths: one log line, exit status 1, no answer ---

TEST(DevicesFatal, ToolFailuresEndTheProcessWithStatus1) {
    struct Case {
        std::string name;
        bool mock;
        std::vector<std::string> withoutTools;
        std::map<std::string, std::string> workFiles;
        bool removeToggleScript;
        std::string request;
        std::string logged;
    } cases[] = {
        {"iw fails", false, {}, {{"iw.rc", "1"}}, false, "GET /test/wifi", "failed to run wifi command"},
        {"iw missing", false, {"iw"}, {}, false, "GET /test/wifi", "failed to run wifi command"},
        {"toggle wifi fails",
         false,
         {},
         {{"toggle.rc", "2"}},
         false,
         "POST /configurations/wifi",
         "failed to toggle wifi"},
        {"toggle hotspot fails",
         false,
         {},
         {{"toggle.rc", "1"}},
         false,
         "POST /configurations/hotspot",
         "failed to toggle hotspot"},
        {"mock mode, no toggle script", true, {}, {}, true, "POST /configurations/wifi", "failed to toggle wifi"},
    };
    for (const auto& c : cases) {
        Device::Setup setup;
        setup.mock = c.mock;
        setup.withoutTools = c.withoutTools;
        Device d(setup);
        for (const auto& [name, content] : c.workFiles) d.put(name, content);
        if (c.removeToggleScript) fs::remove(d.inRoot("/etc/toggle_access_point.sh"));
        const std::size_t errBefore = d.server().err().size();
        Client client(d.port());
        client.send(c.request + " HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
        EXPECT_FALSE(client.read(5s)) << c.name;
        const auto st = d.server().waitExit();
        ASSERT_TRUE(st) << c.name;
        EXPECT_TRUE(WIFEXITED(*st)) << c.name;
        EXPECT_EQ(WEXITSTATUS(*st), 1) << c.name;
        EXPECT_EQ(logMessages(d.server().err().substr(errBefore)), std::vector<std::string>{c.logged}) << c.name;
        EXPECT_EQ(d.server().out().find(c.request.substr(c.request.find(' ') + 1) + "\n"), std::string::npos)
            << c.name << ": no request log line";
    }
}

// --- connectivity ---

TEST(DevicesReal, TogglesRunTheScriptAndAnswerTheMode) {
    Device d;
    expectJson(post(d.port(), "/configurations/wifi"), 200, R"({"connectivityMode":"wifi","status":"OK"})");
    expectJson(post(d.port(), "/configurations/hotspot", "application/json", "{}"), 200,
               R"({"connectivityMode":"hotSpot","status":"OK"})");
    EXPECT_EQ(d.calls(), "toggle <off>\ntoggle <on>\n");
    EXPECT_EQ(readFile(d.work("toggle.stdin")), "");
    EXPECT_FALSE(fs::exists(d.inRoot("/tmp/in-hotspot-mode")));
}

TEST(DevicesReal, ConnectivityFollowsTheHotspotMarker) {
    Device d;
    const int port = d.port();
    const std::string marker = d.inRoot("/tmp/in-hotspot-mode");
    const std::string wifi = R"({"connectivityMode":"WIFI","status":"OK"})";
    const std::string hotspot = R"({"connectivityMode":"hotSpot","status":"OK"})";
    expectJson(get(port, "/configurations/connectivity"), 200, wifi, "absent");
    { std::ofstream(marker) << ""; }
    expectJson(get(port, "/configurations/connectivity"), 200, hotspot, "file");
    fs::remove(marker);
    fs::create_directory(marker);
    expectJson(get(port, "/configurations/connectivity"), 200, hotspot, "directory");
    fs::remove(marker);
    fs::create_symlink("/nowhere", marker);
    expectJson(get(port, "/configurations/connectivity"), 200, wifi, "dangling link");
}

// --- test flow ---

TEST(DevicesReal, RebootAnswersAnEmptyOkWhenTheCommandReturns) {
    {
        Device d;
        auto r = get(d.port(), "/reboot/");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "");
        EXPECT_EQ(r->header("Content-Length"), "0");
        EXPECT_FALSE(r->has("Content-Type"));
        EXPECT_EQ(d.calls(), "reboot\n");

        d.put("reboot.rc", "1");
        const std::size_t errBefore = d.server().err().size();
        r = get(d.port(), "/reboot/");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(r->body, "");
        EXPECT_EQ(
            logMessages(d.server().err().substr(errBefore)),
            (std::vector<std::string>{"going to run command: reboot", "err while running commannd exit status 1"}));
    }
}

// Mock mode runs on a development machine: its reboot is never run, whether or not one is
// found on PATH (here the recording stand-in, first and only on PATH in a private mount
// namespace). The station gets the board's answer.
TEST(DevicesMock, RebootIsSkippedAndAnsweredAsOnTheBoard) {
    for (const bool onPath : {true, false}) {
        SCOPED_TRACE(onPath ? "reboot on PATH" : "no reboot on PATH");
        Device::Setup setup;
        setup.mock = true;
        if (!onPath) setup.withoutTools = {"reboot"};
        Device d(setup);
        const std::size_t errBefore = d.server().err().size();
        for (int i = 0; i < 2; ++i) {
            auto r = get(d.port(), "/reboot/");
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 200);
            EXPECT_EQ(r->body, "");
            EXPECT_EQ(r->header("Content-Length"), "0");
            EXPECT_FALSE(r->has("Content-Type"));
        }
        ASSERT_TRUE(waitForLogLines(d.server(), 0, 2, "GET      /reboot/"));
        EXPECT_EQ(logMessages(d.server().err().substr(errBefore)),
                  (std::vector<std::string>{"mock mode: reboot skipped", "mock mode: reboot skipped"}));
        EXPECT_FALSE(fs::exists(d.work("calls"))) << d.calls();
        EXPECT_TRUE(d.server().running());
    }
}

TEST(DevicesReal, FinalizeEndsTheProcessWithStatus0WhileOtherRequestsRun) {
    Device d;
    d.put("reboot.sleep", "3");
    Client slow(d.port());
    slow.send("GET /reboot/ HTTP/1.1\r\nHost: t\r\n\r\n");
    ASSERT_TRUE(d.server().waitForErr("going to run command: reboot"));
    // Let the wifi trace reach standard output first: it must survive the exit.
    expectJson(get(d.port(), "/test/wifi"), 200, R"({"status":"OK","wifi":0})");

    const auto started = std::chrono::steady_clock::now();
    Client c(d.port());
    c.send("GET /finalize/ HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_FALSE(c.read(5s));
    const auto st = d.server().waitExit();
    ASSERT_TRUE(st);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "did not wait for the reboot request";
    EXPECT_TRUE(WIFEXITED(*st)) << *st;
    EXPECT_EQ(WEXITSTATUS(*st), 0);
    EXPECT_FALSE(slow.read(1s));
    const auto msgs = logMessages(d.server().err());
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), "finalizing testing process");
    EXPECT_EQ(d.server().out().find("/finalize/"), std::string::npos);
    EXPECT_NE(d.server().out().find("wifi final result: error - fix regex"), std::string::npos);
}

TEST(DevicesMock, TimeIsTheCurrentUnixSecond) {
    Device::Setup setup;
    setup.mock = true;
    Device d(setup);
    // time() may read a coarse clock that lags the service's; take the precise one.
    const auto now = [] {
        timespec ts{};
        ::clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<long long>(ts.tv_sec);
    };
    const long long before = now();
    auto r = get(d.port(), "/test/time");
    const long long after = now();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r->body, m, std::regex(R"(\{"time":(\d+)\})"))) << r->body;
    const long long t = std::stoll(m[1]);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
}

TEST(DevicesMock, RoutesAreRegisteredInTableOrder) {
    Device::Setup setup;
    setup.mock = true;
    setup.mode = "<unset>";
    Device d(setup);
    const std::string err = d.server().err();
    const char* routes[][3] = {
        {"GET", "/_ping", "kelpo::handlers::pingHandler"},
        {"GET", "/sn", "kelpo::handler::GetSerialNumber"},
        {"POST", "/sn", "kelpo::handler::SetSerialNumber"},
        {"GET", "/fw", "kelpo::handler::GetFW"},
        {"POST", "/fw", "kelpo::handler::UpdateFW"},
        {"GET", "/test/wifi", "kelpo::handler::GetWifiReading"},
        {"POST", "/test/ble", "kelpo::handler::GetBleReading"},
        {"GET", "/test/temp", "kelpo::handler::GetTemp"},
        {"GET", "/test/time", "kelpo::handler::GetTimeDate"},
        {"GET", "/configurations/connectivity", "kelpo::handler::GetConnectivity"},
        {"POST", "/configurations/wifi", "kelpo::handler::ToggleWifi"},
        {"POST", "/configurations/hotspot", "kelpo::handler::ToggleHotspot"},
        {"POST", "/configurations/bleset", "kelpo::handler::BleSetDummyEp"},
        {"GET", "/reboot/", "kelpo::handler::Reboot"},
        {"GET", "/finalize/", "kelpo::handler::EndTest"},
    };
    std::string expected;
    for (const auto& r : routes) {
        char line[200];
        std::snprintf(line, sizeof line, "[kelpo-debug] %-6s %-25s --> %s (4 handlers)\n", r[0], r[1], r[2]);
        expected += line;
    }
    EXPECT_NE(err.find(expected), std::string::npos) << err;
}

// --- the passphrase setting ---

TEST(DevicesSetting, RefusesToStartOnAPassphraseWpaPassphraseWouldRefuse) {
    const std::string cases[] = {
        "",
        "short77",             // 7
        std::string(64, 'a'),  // 64
        "tab\tinside1",
        "line\nbreak1",
        "p\xc3\xa4sswort1",  // not ASCII
        std::string("del\x7f") + "chars",
    };
    for (const auto& value : cases) {
        Device::Setup setup;
        setup.mock = true;
        setup.waitReady = false;
        setup.env["KELPO_WIFI_PASSPHRASE"] = value;
        Device d(setup);
        const auto st = d.server().waitExit();
        ASSERT_TRUE(st) << value;
        EXPECT_TRUE(WIFEXITED(*st));
        EXPECT_EQ(WEXITSTATUS(*st), 1) << value;
        const auto msgs = logMessages(d.server().err());
        EXPECT_EQ(msgs,
                  std::vector<std::string>{
                      "refusing to start: KELPO_WIFI_PASSPHRASE must be 8 to 63 printable ASCII characters"})
            << d.server().err();
        EXPECT_FALSE(fs::exists(d.work("hciconfig.calls"))) << "no adapter was touched";
    }
}

TEST(DevicesSetting, AGivenPassphraseReachesWpaPassphraseIntactOnStandardInput) {
    for (const std::string& value : {std::string("a b $(id) ;\"'|`x"), std::string(63, '~'), std::string("12345678")}) {
        Device::Setup setup;
        setup.env["KELPO_WIFI_PASSPHRASE"] = value;
        Device d(setup);
        d.put("iw.out", "signal: -1");
        expectJson(get(d.port(), "/test/wifi"), 200, R"({"status":"OK","wifi":-1})", value);
        EXPECT_EQ(readFile(d.work("wpa_passphrase.stdin")), value + "\n");
        EXPECT_EQ(d.calls().find(value), std::string::npos);
        EXPECT_EQ(d.conf().find(value), std::string::npos);
        EXPECT_EQ(count(d.conf(), "\tpsk="), 1u);
    }
}

}  // namespace
}  // namespace kelpo::e2e
