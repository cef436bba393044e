// The gate before the supervisor passphrase: checks at once, lock-outs per address and their
// growth on a clock the test moves, then the real kelpo-station under a crowd of guesses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/web/binding/body_sources.hpp"
#include "station/http/routes.hpp"
#include "station/passphrase_gate.hpp"
#include "station/station_harness.hpp"
#include "station/storage/sqlite.hpp"
#include "station/supervisor.hpp"

namespace kelpo::station::test {
namespace {

constexpr const char* kPassphrase = "line 7 supervisor";

class MovingClock final : public web::Clock {
public:
    [[nodiscard]] std::time_t now() const noexcept override { return now_.load(); }
    void advance(std::time_t seconds) { now_ += seconds; }
    void set(std::time_t at) { now_ = at; }

private:
    std::atomic<std::time_t> now_{1'800'000'000};
};

// One check through the gate with the given outcome; the wait when the gate refused it.
std::optional<PassphraseGate::Wait> guess(PassphraseGate& gate, const web::Clock& clock, const std::string& address,
                                          bool right) {
    auto entered = gate.enter(address, clock);
    if (auto* wait = std::get_if<PassphraseGate::Wait>(&entered)) return *wait;
    std::get<PassphraseGate::Turn>(entered).result(right);
    return std::nullopt;
}

TEST(PassphraseGate, FiveWrongGuessesLockTheAddressOutForADoublingTimeUpToTheCap) {
    MovingClock clock;
    PassphraseGate gate;
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(guess(gate, clock, "192.0.2.7", false)) << "guess " << i + 1 << " is free";
    // Each lock-out is waited out, then one more wrong guess locks again for twice as long.
    for (const std::time_t expect : {1, 2, 4, 8, 16, 32, 60, 60}) {
        auto wait = guess(gate, clock, "192.0.2.7", true);
        ASSERT_TRUE(wait) << "locked out: even the right passphrase is not checked";
        EXPECT_TRUE(wait->lockedOut);
        EXPECT_EQ(wait->seconds, expect);
        EXPECT_TRUE(guess(gate, clock, "192.0.2.8", false) == std::nullopt) << "another address is not locked out";
        clock.advance(expect - 1);
        EXPECT_TRUE(guess(gate, clock, "192.0.2.7", true)) << "still locked one second before the end";
        clock.advance(1);
        ASSERT_FALSE(guess(gate, clock, "192.0.2.7", false)) << "the lock-out of " << expect << " s has ended";
    }
    // The right passphrase once the lock-out ends clears the address: five free guesses again.
    clock.advance(60);
    ASSERT_FALSE(guess(gate, clock, "192.0.2.7", true));
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(guess(gate, clock, "192.0.2.7", false));
    const auto wait = guess(gate, clock, "192.0.2.7", false);
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->seconds, 1);
}

TEST(PassphraseGate, OnlySoManyChecksRunAtOnceAndAnEndedOneGivesItsPlaceBack) {
    MovingClock clock;
    PassphraseGate::Options o;
    o.waiting = 0;  // no check waits: the third is told to come back at once
    PassphraseGate gate(o);
    auto a = gate.enter("192.0.2.1", clock);
    auto b = gate.enter("192.0.2.2", clock);
    ASSERT_TRUE(std::holds_alternative<PassphraseGate::Turn>(a));
    ASSERT_TRUE(std::holds_alternative<PassphraseGate::Turn>(b));
    const auto third = gate.enter("192.0.2.3", clock);
    ASSERT_TRUE(std::holds_alternative<PassphraseGate::Wait>(third));
    EXPECT_FALSE(std::get<PassphraseGate::Wait>(third).lockedOut);
    EXPECT_EQ(std::get<PassphraseGate::Wait>(third).seconds, 1);
    std::get<PassphraseGate::Turn>(a).result(false);
    EXPECT_TRUE(std::holds_alternative<PassphraseGate::Turn>(gate.enter("192.0.2.3", clock)));
    {
        // A check that ends without an outcome (the request failed) frees its place, and
        // counts as no guess.
        auto moved = std::move(std::get<PassphraseGate::Turn>(b));
    }
    EXPECT_TRUE(std::holds_alternative<PassphraseGate::Turn>(gate.enter("192.0.2.4", clock)));
    EXPECT_EQ(gate.addresses(), 1U);
}

// Checks beyond the places wait, each given the place of one that ends: those whose keys
// have no wrong guess first, each kind in the order they came (a guesser in line ahead of
// the right user does not hold them up); one whose keys were locked out while it waited is
// told so and hands the place on; past the room to wait, or the longest wait, a check is
// told to come back.
TEST(PassphraseGate, WaitingChecksTakeFreedPlacesCleanOnesFirstInTheOrderTheyCame) {
    MovingClock clock;
    PassphraseGate::Options o;
    o.concurrent = 1;
    o.waiting = 3;
    o.longestWait = std::chrono::seconds(30);
    PassphraseGate gate(o);
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(guess(gate, clock, "192.0.2.20", false));

    auto first = gate.enter("192.0.2.20", clock);
    ASSERT_TRUE(std::holds_alternative<PassphraseGate::Turn>(first));
    std::mutex mu;
    std::vector<std::string> order;
    std::vector<std::thread> waiting;
    // In line one after another: the guesser first, then two clean ones.
    for (const std::string address : {"192.0.2.20", "192.0.2.21", "192.0.2.22"}) {
        const std::size_t before = gate.waiting();
        waiting.emplace_back([&, address] {
            auto entered = gate.enter(address, clock);
            std::lock_guard lock(mu);
            if (auto* wait = std::get_if<PassphraseGate::Wait>(&entered)) {
                order.push_back(address + (wait->lockedOut ? " locked out" : " busy"));
                return;
            }
            order.push_back(address);
            std::get<PassphraseGate::Turn>(entered).result(true);
        });
        while (gate.waiting() == before) std::this_thread::yield();
    }
    // Full: no room to wait.
    const auto full = gate.enter("192.0.2.23", clock);
    ASSERT_TRUE(std::holds_alternative<PassphraseGate::Wait>(full));
    EXPECT_FALSE(std::get<PassphraseGate::Wait>(full).lockedOut);

    // The fifth wrong guess at .20 locks it out before its place is handed on.
    std::get<PassphraseGate::Turn>(first).result(false);
    for (auto& t : waiting) t.join();
    EXPECT_EQ(order, (std::vector<std::string>{"192.0.2.21", "192.0.2.22", "192.0.2.20 locked out"}));
    EXPECT_EQ(gate.waiting(), 0U);

    // A check that waits past the longest wait is told to come back, and leaves the line.
    PassphraseGate::Options brief = o;
    brief.longestWait = std::chrono::milliseconds(20);
    PassphraseGate hurried(brief);
    auto held = hurried.enter("192.0.2.30", clock);
    const auto late = hurried.enter("192.0.2.31", clock);
    ASSERT_TRUE(std::holds_alternative<PassphraseGate::Wait>(late));
    EXPECT_FALSE(std::get<PassphraseGate::Wait>(late).lockedOut);
    EXPECT_EQ(hurried.waiting(), 0U);
}

TEST(PassphraseGate, GuessesRunningWhenTheLockOutBeganDoNotLengthenIt) {
    MovingClock clock;
    PassphraseGate gate;
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(guess(gate, clock, "192.0.2.9", false));
    auto a = gate.enter("192.0.2.9", clock);
    auto b = gate.enter("192.0.2.9", clock);
    std::get<PassphraseGate::Turn>(a).result(false);
    std::get<PassphraseGate::Turn>(b).result(false);
    const auto wait = guess(gate, clock, "192.0.2.9", false);
    ASSERT_TRUE(wait);
    EXPECT_EQ(wait->seconds, 1);
}

TEST(PassphraseGate, TheTableOfAddressesStaysBoundedAndForgetsOldOnes) {
    MovingClock clock;
    PassphraseGate::Options o;
    o.maxAddresses = 3;
    o.forgetAfter = 600;
    PassphraseGate gate(o);
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(guess(gate, clock, "192.0.2.50", false));
    for (int i = 1; i <= 10; ++i) {
        clock.advance(1);
        ASSERT_FALSE(guess(gate, clock, "198.51.100." + std::to_string(i), false));
        EXPECT_LE(gate.addresses(), 3U);
    }
    // The longest-ago guesser made room: 192.0.2.50 is no longer locked out.
    EXPECT_FALSE(guess(gate, clock, "192.0.2.50", true));
    // Past forgetAfter, a new wrong guess sweeps the old addresses away.
    clock.advance(601);
    ASSERT_FALSE(guess(gate, clock, "203.0.113.1", false));
    EXPECT_EQ(gate.addresses(), 1U);
}

TEST(PassphraseGate, AClockSetBackNeverMakesTheWaitLongerThanTheCap) {
    MovingClock clock;
    PassphraseGate gate;
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(guess(gate, clock, "192.0.2.77", false));
    clock.advance(-86400);
    const auto wait = guess(gate, clock, "192.0.2.77", true);
    ASSERT_TRUE(wait);
    EXPECT_LE(wait->seconds, 60);
}

TEST(PassphraseGate, TheAddressIsTheHostOfThePeer) {
    EXPECT_EQ(hostOf("127.0.0.1:51234"), "127.0.0.1");
    EXPECT_EQ(hostOf("[::1]:8080"), "::1");
    EXPECT_EQ(hostOf("[fe80::1%eth0]:1"), "fe80::1%eth0");
    EXPECT_EQ(hostOf("unix"), "unix");
}

std::string hashOf(const char* passphrase) {
    auto h = hashPassphrase(passphrase);
    EXPECT_TRUE(h);
    return h ? h.value() : std::string();
}

// The station's engine in process, its store on SQLite, on a clock the test moves: the
// lock-out runs on the station's clock (the one that dates answers and records), so its
// Retry-After counts down as that clock moves, and the right passphrase opens when it ends.
TEST(SupervisorLockOut, RunsOnTheStationsClock) {
    e2e::TempDir dir;
    MovingClock clock;
    const std::string file = dir.path() + "/records.db";
    Store store(std::make_unique<sql::Pool>(
                    sql::Backend::sqlite, [file] { return sql::openSqlite(file); }, 2),
                clock);
    ASSERT_TRUE(store.migrate());
    const Supervisor supervisor(hashOf(kPassphrase));
    Site site;
    site.pageDir = dir.path();
    site.supervisor = &supervisor;
    site.clock = &clock;
    const auto engine = NewStationEngine(store, site);

    struct Answer {
        int status = 0;
        std::string retryAfter;
    };
    const auto post = [&](const std::string& passphrase) {
        web::Request req;
        req.method = "POST";
        req.target = req.path = "/api/limit-sets";
        req.remoteAddr = "192.0.2.10:40000";
        req.headers = {{"Host", "127.0.0.1"}, {"Content-Type", "application/json"}};
        web::testing::StringSource body(Json{
            {"name", "default"},
            {"limits", {{"wifi", {{"kind", "range"}, {"low", -70}, {"high", -10}}}}},
            {"passphrase", passphrase}}.dump());
        struct Sink final : web::ResponseSink {
            sys::Status send(std::string_view bytes) override {
                wire += bytes;
                return {};
            }
            std::string wire;
        } sink;
        web::Context ctx(req, body, sink, clock);
        engine->dispatch(ctx);
        ctx.flush();
        Answer a;
        a.status = std::stoi(sink.wire.substr(9, 3));
        const std::string head = sink.wire.substr(0, sink.wire.find("\r\n\r\n") + 2);
        if (const auto at = head.find("\r\nRetry-After: "); at != std::string::npos) {
            const auto from = at + 15;
            a.retryAfter = head.substr(from, head.find("\r\n", from) - from);
        }
        return a;
    };

    for (int i = 0; i < 5; ++i) ASSERT_EQ(post("a guess").status, 403) << "guess " << i + 1;
    auto locked = post(kPassphrase);
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.retryAfter, "1");
    clock.advance(1);
    // Over: one more wrong guess locks the address again, for twice as long.
    ASSERT_EQ(post("a guess").status, 403);
    locked = post(kPassphrase);
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.retryAfter, "2");
    clock.advance(1);
    locked = post(kPassphrase);
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.retryAfter, "1");
    clock.advance(1);
    EXPECT_EQ(post(kPassphrase).status, 201);
    // The right passphrase cleared the address: five free guesses again.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(post("a guess").status, 403) << "guess " << i + 1;
    EXPECT_EQ(post(kPassphrase).status, 429);
}

// A crowd guessing at once from one address gets 403 for the few checked and 429 with a
// Retry-After for the rest; the server keeps answering, the address ends up locked out, and
// once the lock-out is over the right passphrase is taken.
TEST(SupervisorUnderGuessing, ACrowdOfWrongGuessesIsToldToWaitAndTheRightPassphraseWorksAfterwards) {
    Station::Options o;
    o.env["KELPO_STATION_SUPERVISOR_HASH"] = hashOf(kPassphrase);
    o.unset.push_back("KELPO_STATION_SUPERVISOR_HASH_FILE");
    Station station(o);
    const auto body = [](const std::string& passphrase) {
        return Json{{"name", "default"},
                    {"limits", {{"wifi", {{"kind", "range"}, {"low", -70}, {"high", -10}, {"unit", "dBm"}}}}},
                    {"passphrase", passphrase}}
            .dump();
    };

    constexpr int kThreads = 24;
    constexpr int kEach = 4;
    std::mutex mu;
    std::map<int, int> statuses;
    std::vector<std::string> faults;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                const auto a = station.post("/api/limit-sets", body("guess " + std::to_string(t * kEach + i)));
                std::lock_guard lock(mu);
                if (!a) {
                    faults.push_back("no answer");
                    continue;
                }
                ++statuses[a->status];
                if (a->status == 429) {
                    const std::string after = a->header("Retry-After");
                    if (after.empty() || after.find_first_not_of("0123456789") != std::string::npos ||
                        std::stoi(after) < 1 || std::stoi(after) > 60) {
                        faults.push_back("429 with Retry-After \"" + after + "\"");
                    }
                    if (Json::parse(a->body, nullptr, false).value("field", "") != "passphrase") {
                        faults.push_back("429 body " + a->body);
                    }
                } else if (a->status != 403) {
                    faults.push_back(std::to_string(a->status) + " " + a->body);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_GE(statuses[403], 1) << "some guesses are checked";
    EXPECT_GE(statuses[429], kThreads * kEach / 2) << "most are told to wait";
    EXPECT_EQ(station.getJson("/api/health")["status"], "OK");

    // More wrong guesses one at a time until the address is locked out (five at most past
    // the crowd's, however the crowd's checks fell).
    std::optional<e2e::Response> locked;
    for (int i = 0; i < 8 && !locked; ++i) {
        auto a = station.post("/api/limit-sets", body("one more guess"));
        ASSERT_TRUE(a);
        if (a->status == 429 && a->body.find("wrong passphrases") != std::string::npos) locked = a;
    }
    ASSERT_TRUE(locked) << "never locked out";
    EXPECT_EQ(locked->raw.substr(0, 30), "HTTP/1.1 429 Too Many Requests");
    const int wait = std::stoi(locked->header("Retry-After"));
    EXPECT_GE(wait, 1);
    std::this_thread::sleep_for(std::chrono::seconds(wait));
    auto after = station.post("/api/limit-sets", body(kPassphrase));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 201) << after->body;
}

// A crowd guessing logins from addresses of their own (a few guesses each, so none is
// locked out, at names that are no user's: each guess a whole Argon2id check) keeps both
// checks busy; the right user's logins meanwhile wait their turn instead of being told
// "too many logins at once", and get in.
TEST(LoginUnderGuessing, TheRightUserGetsInWhileACrowdKeepsTheChecksBusy) {
    Station::Options o;
    o.loginRole.clear();
    Station station(o);
    station.addUser("rita", "operator", "pin-of-rita");
    const auto login = [&station](const std::string& name, const std::string& pin, const std::string& from) {
        const std::string body = Json{{"name", name}, {"pin", pin}}.dump();
        e2e::Client c(station.port(), from);
        c.send("POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        return c.read(std::chrono::seconds(30));
    };

    constexpr int kGuessers = 4;
    constexpr int kMostEach = 40;
    constexpr int kRightLogins = 4;
    std::atomic<bool> done{false};
    std::atomic<int> guessed{0};
    std::mutex mu;
    std::map<int, int> guessStatuses;
    std::vector<std::thread> crowd;
    for (int t = 0; t < kGuessers; ++t) {
        crowd.emplace_back([&, t] {
            for (int i = 0; i < kMostEach && !done; ++i) {
                const int n = t * kMostEach + i;
                const auto a =
                    login("guess-" + std::to_string(n), "0000", e2e::spreadAddress(static_cast<std::size_t>(n), 4));
                ++guessed;
                std::lock_guard lock(mu);
                ++guessStatuses[a ? a->status : 0];
            }
        });
    }
    while (guessed < kGuessers && guessed < kGuessers * kMostEach) std::this_thread::yield();
    std::vector<int> right;
    for (int i = 0; i < kRightLogins; ++i) {
        const auto a = login("rita", "pin-of-rita", "127.0.0.1");
        right.push_back(a ? a->status : 0);
        if (a && a->status != 200) ADD_FAILURE() << "login " << i + 1 << ": " << a->status << " " << a->body;
    }
    const int guessesMeanwhile = guessed;
    done = true;
    for (auto& th : crowd) th.join();
    EXPECT_EQ(right, std::vector<int>(kRightLogins, 200));
    EXPECT_LT(guessesMeanwhile, kGuessers * kMostEach) << "the crowd ended before the right logins";
    // The crowd's own guesses were checked and refused (or, beyond the room to wait, told to
    // come back), never taken.
    for (const auto& [status, count] : guessStatuses) {
        EXPECT_TRUE(status == 401 || status == 429) << count << " guesses answered " << status;
    }
    EXPECT_GE(guessStatuses[401], kGuessers);
}

}  // namespace
}  // namespace kelpo::station::test
