// Helpers of the device endpoints: the signal conversion, the clean-up of the network block,
// the passphrase setting and the existence test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "api/api.hpp"
#include "api/handler/configurations_handler.hpp"
#include "api/handler/kelpotest_handler.hpp"
#include "service/conf/conf.hpp"
#include "support/temp_dir.hpp"

namespace kelpo::handler {
namespace {
namespace fs = std::filesystem;

// Each test walks a table of inputs and expected results, so a new case is one more row. The
// passphrase tests work on process-wide state, the environment variable and the configured
// passphrase, and the environment test puts both back when it ends so test order does not matter.
// The Exists fixture gives each of its tests a fresh temporary directory, and the last test forks
// so that a child with fewer rights can probe a path the parent can still see.
TEST(WifiLevel, ConvertsSignedDecimalTextAndSaturates) {
    constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
    struct Case {
        std::string text;
        std::int32_t value;
        std::string error;
    } cases[] = {
        {"-45", -45, ""},
        {"-0", 0, ""},
        {"+7", 7, ""},
        {"0061", 61, ""},
        {"-2147483648", kMin, ""},
        {"2147483647", kMax, ""},
        {"2147483648", kMax, "parsing \"2147483648\": value out of range"},
        {"-2147483649", kMin, "parsing \"-2147483649\": value out of range"},
        {"-" + std::string(400, '9'), kMin, "parsing \"-" + std::string(400, '9') + "\": value out of range"},
        {"-", 0, "parsing \"-\": invalid syntax"},
        {"", 0, "parsing \"\": invalid syntax"},
        {"error - fix regex", 0, "parsing \"error - fix regex\": invalid syntax"},
        {"--5", 0, "parsing \"--5\": invalid syntax"},
        {" 5", 0, "parsing \" 5\": invalid syntax"},
        {"5 ", 0, "parsing \"5 \": invalid syntax"},
        {"-4a", 0, "parsing \"-4a\": invalid syntax"},
    };
    // Out-of-range text still reports the saturated limit in value alongside its error, while bad
    // syntax leaves value at 0.
    for (const auto& c : cases) {
        const WifiLevel level = wifiLevel(c.text);
        EXPECT_EQ(level.value, c.value) << c.text;
        EXPECT_EQ(level.error, c.error) << c.text;
    }
}

TEST(WithoutComments, KeepsTheBlockAndDropsTheClearPassphrase) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"# reading passphrase from stdin\n"
         "network={\n\tssid=\"Kestro_Cellular\"\n\t#psk=\"quillpen58\"\n\tpsk=ab12\n}\n",
         "network={\n\tssid=\"Kestro_Cellular\"\n\tpsk=ab12\n}\n"},
        {"network={\n\tssid=\"a\"\n  #psk=\"x\"\n\tpsk=1\n}", "network={\n\tssid=\"a\"\n\tpsk=1\n}"},
        {"network={\n\tssid=\"a#b\"\n\tpsk=1\n}\n", "network={\n\tssid=\"a#b\"\n\tpsk=1\n}\n"},
        {"\t#psk=\"no line end\"", ""},
        {"", ""},
        {"\n\n", "\n\n"},
    };
    // Only lines whose first non-blank character is '#' are dropped, with their line end; a '#'
    // inside a quoted value stays, and a lone comment with no line end leaves an empty result.
    for (const auto& c : cases) {
        EXPECT_EQ(withoutComments(c.in), c.out) << c.in;
    }
}

TEST(WifiPassphraseSetting, AcceptsWhatWpaPassphraseAccepts) {
    struct Case {
        std::string value;
        bool valid;
    } cases[] = {
        {"quillpen58", true},
        {"12345678", true},
        {std::string(63, 'x'), true},
        {" ~!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}", true},
        {"1234567", false},
        {std::string(64, 'x'), false},
        {"", false},
        {"tab\there1", false},
        {"newline\n1", false},
        {std::string("nul\0inside", 10), false},
        {"caf\xc3\xa9latte", false},
        {"del\x7fxxxxx", false},
    };
    // Valid means 8 to 63 bytes, each printable ASCII from space to '~'; tab, newline, NUL, UTF-8
    // and DEL bytes all fail.
    for (const auto& c : cases) {
        EXPECT_EQ(conf::validWifiPassphrase(c.value), c.valid) << c.value;
    }
}

TEST(WifiPassphraseSetting, TakenFromTheEnvironmentOnlyWhenValid) {
    ::unsetenv(conf::kWifiPassphraseVariable);
    conf::SetWifiPassphrase(conf::kDefaultWifiPassphrase);
    // With the variable unset the read succeeds and the current setting is kept.
    EXPECT_TRUE(api::ReadWifiPassphrase());
    EXPECT_EQ(conf::WifiPassphrase(), "quillpen58");

    ::setenv(conf::kWifiPassphraseVariable, "another pass", 1);
    EXPECT_TRUE(api::ReadWifiPassphrase());
    EXPECT_EQ(conf::WifiPassphrase(), "another pass");

    ::setenv(conf::kWifiPassphraseVariable, "short", 1);
    // A rejected value leaves the earlier accepted setting in place.
    EXPECT_FALSE(api::ReadWifiPassphrase());
    EXPECT_EQ(conf::WifiPassphrase(), "another pass");

    ::setenv(conf::kWifiPassphraseVariable, "", 1);
    // An empty value counts as set but invalid, unlike an unset variable.
    EXPECT_FALSE(api::ReadWifiPassphrase());
    ::unsetenv(conf::kWifiPassphraseVariable);
    // Back to the default so later tests start from it.
    conf::SetWifiPassphrase(conf::kDefaultWifiPassphrase);
}

// tmp_ is declared before dir_, so the directory exists by the time dir_ takes its path; members
// initialize in declaration order.
class Exists : public ::testing::Test {
protected:
    test::TempDir tmp_{"kelpo-exists"};
    std::string dir_ = tmp_.path();
};

TEST_F(Exists, OnlyAMissingPathIsAbsent) {
    std::ofstream(dir_ + "/file") << "x";
    fs::create_directory(dir_ + "/dir");
    fs::create_symlink(dir_ + "/file", dir_ + "/link");
    fs::create_symlink(dir_ + "/nowhere", dir_ + "/dangling");
    ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    ::chmod((dir_ + "/file").c_str(), 0);  // examined, never opened
    struct Case {
        std::string path;
        bool present;
    } cases[] = {
        {dir_ + "/file", true},     {dir_ + "/dir", true},       {dir_ + "/link", true}, {dir_ + "/fifo", true},
        {dir_ + "/missing", false}, {dir_ + "/dangling", false}, {dir_ + "/dir/", true}, {dir_ + "/missing/x", false},
    };
    // The dangling link is absent, so exists follows links; a trailing slash after a directory
    // still counts as present.
    for (const auto& c : cases) {
        EXPECT_EQ(exists(c.path), c.present) << c.path;
    }
}

TEST_F(Exists, APathThatCannotBeSearchedCountsAsPresent) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to change to an unprivileged user";
    }
    // Mode 0700 denies other users search permission on the directory, which is what makes the
    // child's lookup fail.
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    const std::string hidden = dir_ + "/in-hotspot-mode";
    EXPECT_FALSE(exists(hidden));  // root can search: it is really absent
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child answers through its exit status: 0 present, 1 absent, 3 if it could not drop
    // privileges; the parent expects 0.
    if (pid == 0) {
        // As nobody the directory cannot be searched: stat fails with EACCES.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(exists(hidden) ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
}  // namespace kelpo::handler
