// The table of connections by client address: caps, and which connection makes room. Real
// socket pairs stand for the connections, so a connection shut down to make room shows as
// the end of input at its peer.
#include "platform/web/connection_table.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace kelpo::web {
namespace {

sockaddr_storage from(const char* v4) {
    sockaddr_storage ss{};
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, v4, &a->sin_addr);
    return ss;
}

// One connection: the server's end goes into the table, the client's end shows whether it
// was shut down.
struct Conn {
    int client = -1;
    int server = -1;
    ConnectionSlot* slot = nullptr;
    Conn() {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
            client = sv[0];
            server = sv[1];
        }
    }
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() {
        if (slot != nullptr) slot->leave();
        ::close(client);
        ::close(server);
    }
    [[nodiscard]] bool shutDown() const {
        pollfd p{client, POLLIN, 0};
        char c = 0;
        return ::poll(&p, 1, 0) == 1 && ::recv(client, &c, 1, MSG_DONTWAIT) == 0;
    }
};

// An address at its cap gets no more: its new connection is refused and none of those it
// holds is touched, whether they wait or serve. Closing one of them to make room would let a
// client that opens connections without end keep the server busy closing and starting
// connection threads, ahead of the other clients' connections in the accept queue.
TEST(ConnectionTable, AtAnAddressCapItsNewConnectionIsRefused) {
    ConnectionTable table(100, 3);
    std::vector<std::unique_ptr<Conn>> a;
    for (int i = 0; i < 3; ++i) {
        a.push_back(std::make_unique<Conn>());
        a.back()->slot = table.admit(a.back()->server, from("192.0.2.1"));
        ASSERT_NE(a.back()->slot, nullptr);
    }
    ASSERT_TRUE(a[0]->slot->busy());
    Conn refused;
    EXPECT_EQ(table.admit(refused.server, from("192.0.2.1")), nullptr);
    for (const auto& c : a) {
        EXPECT_FALSE(c->shutDown());
        EXPECT_FALSE(c->slot->evicted());
    }
    EXPECT_TRUE(a[1]->slot->busy()) << "a request arriving on a waiting one is served";
    EXPECT_EQ(table.size(), 3U);

    // Another address is not affected.
    Conn other;
    other.slot = table.admit(other.server, from("192.0.2.2"));
    ASSERT_NE(other.slot, nullptr);

    // A connection that ends gives the address its room back.
    a[2]->slot->leave();
    a[2]->slot = nullptr;
    Conn again;
    again.slot = table.admit(again.server, from("192.0.2.1"));
    EXPECT_NE(again.slot, nullptr);
    Conn past;
    EXPECT_EQ(table.admit(past.server, from("192.0.2.1")), nullptr);
    EXPECT_EQ(table.size(), 4U);
}

TEST(ConnectionTable, AtTheTotalCapTheLongestWaitingOfAnyAddressMakesRoom) {
    ConnectionTable table(2, 10);
    Conn first;
    Conn second;
    first.slot = table.admit(first.server, from("192.0.2.1"));
    second.slot = table.admit(second.server, from("192.0.2.2"));
    Conn third;
    third.slot = table.admit(third.server, from("192.0.2.3"));
    ASSERT_NE(third.slot, nullptr);
    EXPECT_TRUE(first.shutDown());
    EXPECT_FALSE(second.shutDown());
    // A connection that ends gives its room back (one shut down to make room gave it at
    // once): no one is shut down for the next.
    first.slot->leave();
    first.slot = nullptr;
    third.slot->leave();
    third.slot = nullptr;
    Conn fourth;
    fourth.slot = table.admit(fourth.server, from("192.0.2.1"));
    ASSERT_NE(fourth.slot, nullptr);
    EXPECT_FALSE(second.shutDown());
    EXPECT_EQ(table.size(), 2U);
}

// Threads are started for the client addresses in turn: a burst from one address does not
// hold another address's connection behind it, and each address's own connections keep
// their order.
TEST(StartQueue, TakesTheClientAddressesInTurn) {
    StartQueue q;
    EXPECT_TRUE(q.empty());
    const std::string a = clientKey(from("192.0.2.1"));
    const std::string b = clientKey(from("192.0.2.2"));
    const std::string c = clientKey(from("192.0.2.3"));
    for (int fd = 10; fd < 14; ++fd) q.push(a, {fd, nullptr});
    q.push(b, {20, nullptr});
    q.push(c, {30, nullptr});
    q.push(b, {21, nullptr});
    std::vector<int> order;
    while (!q.empty()) order.push_back(q.pop().fd);
    EXPECT_EQ(order, (std::vector<int>{10, 20, 30, 11, 21, 12, 13}));

    // Emptied, an address starts a new line of its own.
    q.push(b, {22, nullptr});
    q.push(a, {14, nullptr});
    EXPECT_EQ(q.pop().fd, 22);
    EXPECT_EQ(q.pop().fd, 14);
    EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace kelpo::web
