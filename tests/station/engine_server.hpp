#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/web/engine.hpp"

namespace kelpo::station::test {

// The station's engine served over 127.0.0.1 inside the test process, one thread per
// connection as the server does, so a test can hold the station's clock in its hand. Owns its
// threads: stop() (or the destructor) closes the listener and joins them all.
class EngineServer {
public:
    explicit EngineServer(const web::Engine& engine);
    ~EngineServer() { stop(); }
    EngineServer(const EngineServer&) = delete;
    EngineServer& operator=(const EngineServer&) = delete;

    [[nodiscard]] int port() const { return port_; }
    void stop();

private:
    void acceptLoop();

    const web::Engine& engine_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> connections_;
};

}  // namespace kelpo::station::test
