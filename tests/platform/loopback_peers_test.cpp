// The process at the other end of a loopback connection: this one, another
// (a shell that connects), and none for a connection that is gone; then
// later connections of those two at once (they are among the processes
// found before), and one of a third process only at the next look at every
// process.

#include "platform/loopback_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"

namespace {

using platform::LoopbackPeers;

// A listener on 127.0.0.1 and a port the system chose.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd_, 16) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    ~Listener() {
        for (const int fd : accepted_) ::close(fd);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }
    LoopbackPeers::Peer server() const { return {INADDR_LOOPBACK, port_}; }

    // The next connection's client end.
    LoopbackPeers::Peer accept() {
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
        if (fd < 0) return {};
        accepted_.push_back(fd);
        return {ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)};
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> accepted_;
};

int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(LoopbackPeers, EachConnectionsProcess) {
    Listener listener;
    ASSERT_NE(listener.port(), 0);
    const int own = connectTo(listener.port());
    ASSERT_GE(own, 0);
    const LoopbackPeers::Peer ownPeer = listener.accept();
    // A shell that connects, and again once told.
    corvanta_test::ChildProcess shell({"/bin/bash", "-c",
                                       "exec 3<>/dev/tcp/127.0.0.1/$0 && echo connected && read -r line && "
                                       "exec 4<>/dev/tcp/127.0.0.1/$0 && echo connected && read -r line",
                                       std::to_string(listener.port())});
    std::string line;
    ASSERT_TRUE(shell.readLine(line, std::chrono::seconds(10)));
    ASSERT_EQ(line, "connected");
    const LoopbackPeers::Peer shellPeer = listener.accept();
    const int gone = connectTo(listener.port());
    const LoopbackPeers::Peer gonePeer = listener.accept();
    ::close(gone);

    LoopbackPeers peers;
    std::vector<uint64_t> owners;
    std::string err;
    ASSERT_TRUE(peers.owners(listener.server(), {ownPeer, shellPeer, gonePeer}, owners, err)) << err;
    ASSERT_EQ(owners.size(), 3u);
    EXPECT_EQ(owners[0], static_cast<uint64_t>(::getpid()));
    EXPECT_EQ(owners[1], static_cast<uint64_t>(shell.pid()));
    EXPECT_EQ(owners[2], LoopbackPeers::kUnknown) << "a closed connection is no one's";

    // The shell's second connection and another of this process's are
    // found among the descriptors of the processes found before; one of a
    // process not found before only by a look at every process, at most
    // every quarter second.
    ASSERT_TRUE(shell.writeStdin("\n"));
    ASSERT_TRUE(shell.readLine(line, std::chrono::seconds(10)));
    const LoopbackPeers::Peer againPeer = listener.accept();
    const int ownAgain = connectTo(listener.port());
    const LoopbackPeers::Peer ownAgainPeer = listener.accept();
    corvanta_test::ChildProcess stranger(
        {"/bin/bash", "-c", "exec 3<>/dev/tcp/127.0.0.1/$0 && echo connected && read -r line",
         std::to_string(listener.port())});
    ASSERT_TRUE(stranger.readLine(line, std::chrono::seconds(10)));
    const LoopbackPeers::Peer strangerPeer = listener.accept();
    ASSERT_TRUE(peers.owners(listener.server(), {againPeer, ownAgainPeer, strangerPeer}, owners, err)) << err;
    EXPECT_EQ(owners[0], static_cast<uint64_t>(shell.pid()));
    EXPECT_EQ(owners[1], static_cast<uint64_t>(::getpid()));
    EXPECT_EQ(owners[2], LoopbackPeers::kUnknown) << "every process looked into within the quarter second";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(peers.owners(listener.server(), {strangerPeer}, owners, err)) << err;
    EXPECT_EQ(owners[0], static_cast<uint64_t>(stranger.pid()));
    ::close(ownAgain);
    ::close(own);
}

}  // namespace
