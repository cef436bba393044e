/*
 * Builds one handler chain per method and exact path at start-up, then only reads these chains
 * while serving. A chain is the common steps added by use so far, followed by the route's handler.
 * Groups only put a prefix on their paths. dispatch looks up the chain and runs it through the
 * context. Failing that, it tries a trailing-slash redirect when the method has any route, and
 * otherwise runs the 404 chain of common steps plus the optional fallback. holdBodyMemory and
 * releaseBodyMemory keep a shared atomic count of body bytes against the limit.
 */
#include "platform/web/engine.hpp"

#include "platform/web/mode.hpp"
#include "platform/web/server.hpp"
#include "platform/web/status_text.hpp"
#include "platform/web/steps.hpp"

namespace kelpo::web {

// Replaces each of the five HTML-special characters with its entity and copies every other byte as
// is, so `a"b` becomes `a&#34;b`.
std::string htmlEscape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '\'':
                out += "&#39;";
                break;
            case '"':
                out += "&#34;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// The prefix and relative path are joined as given, with no slash added or removed: "/api" and
// "/v1" give "/api/v1".
void RouterGroup::handle(std::string_view method, std::string_view relativePath, Handler handler) {
    engine_.handle(method, prefix_ + std::string(relativePath), std::move(handler));
}

Engine::Engine() = default;

// The test is written as used > limit - n only after n > limit has been ruled out, so it cannot
// wrap. On a failed or spurious compare_exchange_weak, used is reloaded and the test reruns. For
// example, with a 96 MiB limit, 90 MiB held and n of 8 MiB, 90 > 88, so the hold is refused.
bool Engine::holdBodyMemory(std::size_t n) const noexcept {
    std::size_t used = bodyMemory_.load();
    do {
        if (n > limits_.bodyMemory || used > limits_.bodyMemory - n) {
            return false;
        }
    } while (!bodyMemory_.compare_exchange_weak(used, used + n));
    return true;
}

std::unique_ptr<Engine> Engine::withDefaultSteps() {
    debugPrint("[WARNING] Creating an Engine instance with the Logger and Recovery middleware already attached.\n\n");
    debugPrint(
        "[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n"
        " - using env:\texport %s=release\n\n",
        kModeVariable);
    auto engine = std::make_unique<Engine>();
    engine->use(logger());
    engine->use(recovery());
    return engine;
}

// noRoute_ is rebuilt from the steps so the fallback stays last. Routes registered before this
// call keep their chains without the new step.
void Engine::use(Handler step) {
    steps_.push_back(std::move(step));
    noRoute_ = steps_;
    if (fallback_) {
        noRoute_.push_back(*fallback_);
    }
}

void Engine::noRoute(Handler handler) {
    fallback_ = std::move(handler);
    noRoute_ = steps_;
    noRoute_.push_back(*fallback_);
}

// The chain copies the steps as they are now. Registering the same method and path again replaces
// the earlier chain.
void Engine::handle(std::string_view method, std::string_view path, Handler handler) {
    HandlersChain chain = steps_;
    chain.push_back(std::move(handler));
    debugPrint("%-6s %-25s --> %s (%zu handlers)\n", std::string(method).c_str(), std::string(path).c_str(),
               chain.back().name.c_str(), chain.size());
    routes_[std::string(method)][std::string(path)] = std::move(chain);
}

const HandlersChain* Engine::find(std::string_view method, std::string_view path) const {
    const auto byMethod = routes_.find(std::string(method));
    if (byMethod == routes_.end()) {
        return nullptr;
    }
    const auto route = byMethod->second.find(std::string(path));
    return route == byMethod->second.end() ? nullptr : &route->second;
}

// GET gets 301 and a short HTML link body. Any other method gets 307, which asks the client to
// repeat the method and body. The raw query is appended after the path is escaped.
void Engine::redirect(Context& ctx, const std::string& to) const {
    const Request& req = ctx.request();
    const int code = req.method == "GET" ? 301 : 307;
    std::string location = escapePath(to);
    if (req.hasQuery) {
        location += "?" + req.rawQuery;
    }
    debugPrint("redirecting request %d: %s --> %s", code, req.path.c_str(), location.c_str());
    ctx.setHeader("Location", location);
    ctx.status(code);
    if (req.method == "GET") {
        ctx.setHeader("Content-Type", "text/html; charset=utf-8");
        ctx.write("<a href=\"" + htmlEscape(location) + "\">" + std::string(statusText(code)) + "</a>.\n\n");
    }
    ctx.writeHeaderNow();
}

void Engine::dispatch(Context& ctx) const {
    const Request& req = ctx.request();
    if (req.path == "*") {
        // "OPTIONS *" asks about the server as a whole: the methods it serves, through the
        // common steps (request log, cross-origin headers) like any request.
        ctx.setChain(&noRoute_);
        ctx.setHeader("Allow", corsHeaders().allowMethods);
        ctx.next();
        ctx.writeHeaderNow();
        return;
    }
    if (const HandlersChain* chain = find(req.method, req.path)) {
        ctx.setChain(chain);
        ctx.next();
        ctx.writeHeaderNow();
        return;
    }
    // The redirect is tried only when the method has some route and the path is not "/". It
    // toggles the trailing slash: "/a/" is looked up as "/a", and "/a" as "/a/".
    if (routes_.count(req.method) != 0 && req.path != "/") {
        std::string other = req.path;
        if (other.size() > 1 && other.back() == '/') {
            other.pop_back();
        } else {
            other.push_back('/');
        }
        if (find(req.method, other) != nullptr) {
            redirect(ctx, other);
            return;
        }
    }
    ctx.setChain(&noRoute_);
    ctx.status(404);
    ctx.next();
    // If the fallback wrote nothing and left 404 in place, the plain-text body is sent. A fallback
    // that wrote or changed the status keeps its own answer.
    if (!ctx.written() && ctx.responseStatus() == 404) {
        ctx.setHeader("Content-Type", "text/plain");
        ctx.write("404 page not found");
    }
    ctx.writeHeaderNow();
}

sys::Error Engine::run(std::string_view address) const {
    debugPrint("Listening and serving HTTP on %s\n", std::string(address).c_str());
    // serve returns only when serving fails, so the error line is always reached.
    sys::Error err = serve(*this, address);
    debugPrint("[ERROR] %s\n", err.message.c_str());
    return err;
}

}  // namespace kelpo::web
