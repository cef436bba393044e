// Logins by badge and PIN: the session table on a clock the test moves, then the station's
// engine over 127.0.0.1 on both backends with that clock: cookies, idle expiry, logout,
// lock-outs by name and by address with their growing delay, a disabled user's session.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "station/engine_server.hpp"
#include "station/http/routes.hpp"
#include "station/postgres_server.hpp"
#include "station/sessions.hpp"
#include "station/station_harness.hpp"
#include "station/storage/postgres.hpp"
#include "station/storage/sqlite.hpp"
#include "station/supervisor.hpp"

namespace kelpo::station::test {
namespace {

// A clock that moves only when the test calls advance, so idle expiry and lock-out delays can be
// checked to the exact second without waiting; the session table, the store and the engine all
// read the one instance they are given.
class MovingClock final : public web::Clock {
public:
    // The value is atomic, so reads from the server's threads and advance from the test thread do
    // not race.
    [[nodiscard]] std::time_t now() const noexcept override { return now_.load(); }
    void advance(std::time_t seconds) { now_ += seconds; }

private:
    // A fixed start makes every run see the same times; tests only ever add to it.
    std::atomic<std::time_t> now_{1'800'000'000};
};

// With an idle limit of 600: at +599 the first session is found and its idle time restarts, while
// at +600 the untouched second one is gone, so a session ends when idle reaches the limit, not
// only past it; +1198 is again 599 after the last find, and +1798 is 600.
TEST(Sessions, EndAfterTheIdleTimeCountedFromTheLastRequest) {
    MovingClock clock;
    Sessions sessions(clock, {.idle = 600, .max = 100});
    const auto a = sessions.open("anna", UserRole::supervisor);
    const auto b = sessions.open("bert", UserRole::operatorRole);
    // The session token and the CSRF token are drawn separately: no two sessions share either, and
    // within one session they differ.
    EXPECT_NE(a.token, b.token);
    EXPECT_NE(a.session.csrf, b.session.csrf);
    EXPECT_NE(a.token, a.session.csrf);
    clock.advance(599);
    const auto found = sessions.find(a.token);
    ASSERT_TRUE(found) << "599 s idle of 600";
    EXPECT_EQ(found->user, "anna");
    EXPECT_EQ(found->csrf, a.session.csrf);
    clock.advance(1);
    EXPECT_FALSE(sessions.find(b.token)) << "bert was idle 600 s";
    clock.advance(598);
    EXPECT_TRUE(sessions.find(a.token)) << "anna's request 599 s ago started her idle time again";
    clock.advance(600);
    EXPECT_FALSE(sessions.find(a.token));
    // size counts no expired session, so both timed-out entries no longer take up room.
    EXPECT_EQ(sessions.size(), 0U);
    EXPECT_FALSE(sessions.find("")) << "no cookie, no session";
}

// closeUser returns how many sessions it ended; close returns whether the token was open, so a
// second close of the same token is false.
TEST(Sessions, LogoutAndDisablingEndThemAndTheTableStaysBounded) {
    MovingClock clock;
    Sessions sessions(clock, {.idle = 3600, .max = 3});
    const auto a1 = sessions.open("anna", UserRole::supervisor);
    clock.advance(1);
    const auto a2 = sessions.open("anna", UserRole::supervisor);
    clock.advance(1);
    const auto b = sessions.open("bert", UserRole::operatorRole);
    EXPECT_EQ(sessions.closeUser("anna"), 2U);
    EXPECT_FALSE(sessions.find(a1.token));
    EXPECT_FALSE(sessions.find(a2.token));
    EXPECT_TRUE(sessions.close(b.token));
    EXPECT_FALSE(sessions.close(b.token)) << "closed once";
    // Full: the session idle longest makes room.
    std::vector<Sessions::Opened> opened;
    // The earlier closes left the table empty; u0, u1 and u2 fill the three places one second
    // apart, and u3 finds it full and evicts u0, whose last use is the oldest.
    for (int i = 0; i < 4; ++i) {
        opened.push_back(sessions.open("u" + std::to_string(i), UserRole::operatorRole));
        clock.advance(1);
    }
    EXPECT_EQ(sessions.size(), 3U);
    EXPECT_FALSE(sessions.find(opened[0].token));
    EXPECT_TRUE(sessions.find(opened[3].token));
}

// The name must match whole, at the start or after a semicolon with or without a blank; a longer
// or shorter name, a name with no '=' or an empty value all give an empty string.
TEST(Sessions, TheCookieIsFoundByItsWholeName) {
    struct Case {
        const char* header;
        const char* value;
    };
    for (const Case& c : std::vector<Case>{
             {"kelpo_session=abc", "abc"},
             {"a=1; kelpo_session=abc; b=2", "abc"},
             {"a=1;kelpo_session=abc", "abc"},
             {"xkelpo_session=abc", ""},
             {"kelpo_sessionx=abc", ""},
             {"kelpo_session", ""},
             {"", ""},
             {"kelpo_session=; b=2", ""},
         }) {
        EXPECT_EQ(cookieValue(c.header, kSessionCookie), c.value) << c.header;
    }
    // sameSecret needs equal length and equal bytes, and two empty strings do not match, so a
    // missing token never equals a missing secret.
    EXPECT_TRUE(sameSecret("abc", "abc"));
    EXPECT_FALSE(sameSecret("abc", "abd"));
    EXPECT_FALSE(sameSecret("abc", "ab"));
    EXPECT_FALSE(sameSecret("", "")) << "no token is never a match";
}

// A client of the engine: one request on its own connection, from the given source address.
struct Answer {
    // Stays 0 when no answer arrived, so every status check in the test also fails.
    int status = 0;
    Json body;
    std::string setCookie;
    std::string retryAfter;
};

// Each test gets a fresh store: an SQLite file in its own temporary directory, or a new database
// on the shared PostgreSQL server; the store and the engine share clock_, so one advance moves
// session idle times and lock-outs together.
class LoginApi : public ::testing::TestWithParam<Backend> {
protected:
    // Handed to the engine as the idle limit and expected back as idle_seconds in every session
    // answer.
    static constexpr std::time_t kIdle = 3600;

    // The schema is migrated before the users are added, and both users exist before the engine
    // and server start taking requests.
    void SetUp() override {
        sql::Opener open;
        sql::Backend backend = sql::Backend::sqlite;
        if (GetParam() == Backend::postgresql) {
            KELPO_REQUIRE_POSTGRES();
            const std::string conninfo = PostgresServer::shared()->createDatabase();
            open = [conninfo] { return sql::openPostgres(conninfo); };
            backend = sql::Backend::postgresql;
        } else {
            open = [file = dir_.path() + "/records.db"] { return sql::openSqlite(file); };
        }
        store_ = std::make_unique<Store>(std::make_unique<sql::Pool>(backend, open, 8), clock_);
        ASSERT_TRUE(store_->migrate());
        addUser("anna", UserRole::supervisor, "4711");
        addUser("bert", UserRole::operatorRole, "0815");
        Site site{e2e::sourceDir() + "/station", "", nullptr, HostRule{"127.0.0.1", {}}, &clock_, kIdle};
        engine_ = NewStationEngine(*store_, site);
        web::ServerLimits limits;
        // A real-time std::chrono limit for the server's connections, separate from kIdle, which
        // is measured on clock_.
        limits.idle = std::chrono::seconds(2);
        engine_->setLimits(limits);
        server_ = std::make_unique<EngineServer>(*engine_);
    }
    void TearDown() override {
        // Null when SetUp ended before the server was made.
        if (server_) server_->stop();
    }

    // The PIN is stored only as a passphrase hash; add must both succeed and report that the user
    // was added.
    void addUser(const std::string& name, UserRole role, const std::string& pin) {
        auto hash = hashPassphrase(pin);
        ASSERT_TRUE(hash);
        auto added = store_->users().add(User{name, role, hash.value(), "2026-12-17T08:00:00Z", std::nullopt});
        ASSERT_TRUE(added && added.value());
    }

    // Each call opens its own connection from the given source address, so tests can act as
    // different clients on 127.0.0.x; a POST always gets a JSON Content-Type and a Content-Length,
    // which is 0 for an empty body such as logout.
    Answer send(const std::string& method, const std::string& path, const std::string& body,
                const std::string& cookie = "", const std::string& from = "127.0.0.1") {
        e2e::Client c(server_->port(), from);
        std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (method == "POST") {
            head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        }
        if (!cookie.empty()) head += "Cookie: " + cookie + "\r\n";
        c.send(head + "\r\n" + body);
        // A PIN check is an Argon2id verification: on a busy machine it may take seconds.
        auto r = c.read(std::chrono::seconds(30));
        Answer a;
        if (!r) {
            ADD_FAILURE() << method << " " << path << ": no answer";
            return a;
        }
        a.status = r->status;
        a.body = Json::parse(r->body, nullptr, false);
        a.setCookie = r->header("Set-Cookie");
        a.retryAfter = r->header("Retry-After");
        return a;
    }
    Answer login(const std::string& name, const std::string& pin, const std::string& from = "127.0.0.1") {
        return send("POST", "/api/login", Json{{"name", name}, {"pin", pin}}.dump(), "", from);
    }
    // "kelpo_session=..." from a Set-Cookie value.
    static std::string cookieOf(const Answer& a) { return a.setCookie.substr(0, a.setCookie.find(';')); }

    // Declared first so it is destroyed last, after the store and engine that hold a reference to
    // it; dir_ likewise outlives the SQLite file opened by store_.
    MovingClock clock_;
    e2e::TempDir dir_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<web::Engine> engine_;
    std::unique_ptr<EngineServer> server_;
};

TEST_P(LoginApi, ALoginOpensASessionThatEndsWhenIdleOrLoggedOut) {
    const Answer in = login("anna", "4711");
    ASSERT_EQ(in.status, 200) << in.body;
    EXPECT_EQ(in.body["user"], "anna");
    EXPECT_EQ(in.body["role"], "supervisor");
    // The answer to login and to GET /api/session carries the same fields, so the whole bodies are
    // compared below.
    EXPECT_EQ(in.body["idle_seconds"], kIdle);
    const std::string csrf = in.body["csrf"];
    EXPECT_GE(csrf.size(), 40U);
    // Not readable by the page's scripts, never sent to another site, for every path; not
    // Secure over plain HTTP (a browser would then never send it back).
    const std::string cookie = cookieOf(in);
    // rfind with position 0 only tests that the cookie starts with the session name.
    ASSERT_EQ(cookie.rfind("kelpo_session=", 0), 0U) << in.setCookie;
    EXPECT_EQ(in.setCookie, cookie + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(in.setCookie.find(csrf), std::string::npos) << "the CSRF token is not the cookie";

    Answer s = send("GET", "/api/session", "", cookie);
    ASSERT_EQ(s.status, 200);
    EXPECT_EQ(s.body, in.body) << "a reloaded page gets the same user, role and CSRF token";
    EXPECT_EQ(send("GET", "/api/session", "").status, 401) << "no cookie";
    // The CSRF token sent as the cookie is refused: the two secrets are not interchangeable.
    EXPECT_EQ(send("GET", "/api/session", "", "kelpo_session=" + csrf).status, 401) << "a made-up cookie";

    // Idle 3599, then 3599 again after that request restarted it, then 3600, which ends the
    // session.
    clock_.advance(kIdle - 1);
    EXPECT_EQ(send("GET", "/api/session", "", cookie).status, 200) << "idle one second less than the limit";
    clock_.advance(kIdle - 1);
    EXPECT_EQ(send("GET", "/api/session", "", cookie).status, 200) << "the last request started the idle time again";
    clock_.advance(kIdle);
    EXPECT_EQ(send("GET", "/api/session", "", cookie).status, 401) << "idle for the whole limit";

    const Answer again = login("anna", "4711");
    ASSERT_EQ(again.status, 200);
    EXPECT_NE(cookieOf(again), cookie) << "a new session, never the old token";
    EXPECT_NE(again.body["csrf"], csrf);
    const Answer out = send("POST", "/api/logout", "", cookieOf(again));
    EXPECT_EQ(out.status, 200);
    // Logout clears the cookie in the browser with an empty value and Max-Age=0, and ends the
    // session on the server too.
    EXPECT_EQ(out.setCookie, "kelpo_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
    EXPECT_EQ(send("GET", "/api/session", "", cookieOf(again)).status, 401) << "logged out";
}

TEST_P(LoginApi, FiveWrongPinsLockOutTheNameAndTheAddressForAGrowingTime) {
    for (int i = 0; i < 5; ++i) {
        const Answer wrong = login("anna", "1111", "127.0.0.2");
        ASSERT_EQ(wrong.status, 401) << "wrong PIN " << i + 1;
        // The answer names the PIN field but never says whether the name exists.
        EXPECT_EQ(wrong.body, (Json{{"error", "the name or PIN is not right"}, {"field", "pin"}}));
    }
    // Locked for 1 s: anna from anywhere, anyone from that address; the right PIN is not even checked.
    const Answer nameLocked = login("anna", "4711", "127.0.0.3");
    EXPECT_EQ(nameLocked.status, 429);
    EXPECT_EQ(nameLocked.retryAfter, "1");
    // The address lock-out holds back a right PIN for another user too.
    EXPECT_EQ(login("bert", "0815", "127.0.0.2").status, 429) << "the guessing address";
    EXPECT_EQ(login("bert", "0815", "127.0.0.4").status, 200) << "another user elsewhere is not held back";
    clock_.advance(1);
    // One more wrong PIN locks again, for twice as long.
    EXPECT_EQ(login("anna", "2222", "127.0.0.5").status, 401);
    const Answer longer = login("anna", "4711", "127.0.0.5");
    EXPECT_EQ(longer.status, 429);
    EXPECT_EQ(longer.retryAfter, "2");
    clock_.advance(2);
    EXPECT_EQ(login("anna", "4711", "127.0.0.5").status, 200) << "the lock-out has ended";

    // A name without a user is answered as a wrong PIN, and counts as one.
    for (int i = 0; i < 5; ++i) {
        const Answer ghost = login("nobody", "1234", "127.0.0.6");
        EXPECT_EQ(ghost.status, 401);
        EXPECT_EQ(ghost.body["error"], "the name or PIN is not right");
    }
    // Five misses for an unknown name lock that name even from a fresh address, as for a real
    // user.
    EXPECT_EQ(login("nobody", "1234", "127.0.0.7").status, 429);
}

TEST_P(LoginApi, DisablingAUserEndsTheirSessionAtOnce) {
    const Answer in = login("bert", "0815");
    ASSERT_EQ(in.status, 200);
    const Answer other = login("anna", "4711");
    ASSERT_EQ(other.status, 200);
    ASSERT_EQ(send("GET", "/api/session", "", cookieOf(in)).status, 200);
    auto off = store_->users().disable("bert", "2026-12-17T09:00:00Z");
    ASSERT_TRUE(off);
    // Disabled::now means the user was enabled until this call.
    EXPECT_EQ(off.value(), UserStore::Disabled::now);
    // The clock has not moved, so the session ends because the user is disabled, not by idle time.
    EXPECT_EQ(send("GET", "/api/session", "", cookieOf(in)).status, 401) << "the next request, no time passed";
    EXPECT_EQ(login("bert", "0815").status, 401) << "a disabled user cannot log in";
    EXPECT_EQ(send("GET", "/api/session", "", cookieOf(other)).status, 200) << "other users stay logged in";
}

TEST_P(LoginApi, BadLoginBodiesAreRefusedNamingTheField) {
    struct Case {
        const char* what;
        std::string body;
        int status;
        const char* field;
    };
    // Field errors give 422 and name the field; a body that is not JSON gives 400, and a JSON
    // array gives 422 with no field.
    const std::vector<Case> cases = {
        {"no name", R"({"pin":"4711"})", 422, "name"},
        {"a name with a blank", R"({"name":"an na","pin":"4711"})", 422, "name"},
        {"a number as name", R"({"name":7,"pin":"4711"})", 422, "name"},
        {"no PIN", R"({"name":"anna"})", 422, "pin"},
        {"an empty PIN", R"({"name":"anna","pin":""})", 422, "pin"},
        {"a number as PIN", R"({"name":"anna","pin":4711})", 422, "pin"},
        {"not JSON", "name=anna&pin=4711", 400, ""},
        {"an array", R"(["anna","4711"])", 422, ""},
    };
    for (const Case& c : cases) {
        const Answer a = send("POST", "/api/login", c.body);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        // An empty field string means the case names no field, so only status and cookie are
        // checked.
        if (*c.field != '\0') {
            EXPECT_EQ(a.body["field"], c.field) << c.what;
        }
        EXPECT_TRUE(a.setCookie.empty()) << c.what;
    }
    EXPECT_EQ(login("anna", "4711").status, 200) << "none of them counted as a wrong PIN";
}

// Names each instance after its backend, so test names and filters read sqlite or postgresql
// instead of an index.
std::string paramName(const ::testing::TestParamInfo<Backend>& p) { return backendName(p.param); }
INSTANTIATE_TEST_SUITE_P(Backends, LoginApi, ::testing::Values(Backend::sqlite, Backend::postgresql), paramName);

}  // namespace
}  // namespace kelpo::station::test
