#pragma once
// Which local process holds the other end of a loopback TCP connection.
// SO_PEERCRED answers that only on Unix sockets; for TCP the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG, asked by address: no walk through the
// kernel's table) give each client socket's inode and its owner's uid at
// once. Another user's socket is known by that uid alone: whichever of
// their processes holds it, it is not this user's. This user's sockets are
// found among /proc/<pid>/fd: first the processes found before (a flooding
// program's newcomers cost a look at its own descriptors), every process
// only when one is still missing, and at most every quarter second (this
// one last: it holds the server's ends too). One of ours that no process
// shows is known by the uid too; one not found yet is unknown for now.
//
// Not thread-safe: one owner thread calls it.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class LoopbackPeers {
public:
    // One end of a connection: an IPv4 address in host byte order, or an
    // IPv6 one as its 16 bytes; the port in host byte order.
    struct Peer {
        uint32_t address = 0;
        uint16_t port = 0;
        bool v6 = false;
        std::array<uint8_t, 16> address6{};
    };
    // A connection to the server: the client's end and the server's.
    struct Link {
        Peer client;
        Peer server;
    };
    // A client's socket as the kernel tells it.
    struct Socket {
        uint64_t inode = 0;  // 0: not an established connection (gone)
        uint32_t uid = 0;
    };
    // What owns a peer: a process id, kByUid | uid, or kUnknown (the
    // connection is gone, or not found yet).
    static constexpr uint64_t kUnknown = 0;
    static constexpr uint64_t kByUid = uint64_t{1} << 32;

    LoopbackPeers();
    ~LoopbackPeers();
    LoopbackPeers(const LoopbackPeers&) = delete;
    LoopbackPeers& operator=(const LoopbackPeers&) = delete;

    // Whether an owner is another user's (a uid other than this process's).
    static bool foreign(uint64_t owner);

    // Each link's client socket, in their order (a question to the kernel
    // each, in batches). False, with `err`, when the kernel's socket
    // diagnostics cannot be asked.
    bool sockets(const std::vector<Link>& links, std::vector<Socket>& out, std::string& err);
    // What the sockets alone say: another user's socket is owned by that
    // uid; the others are left unknown.
    void usersOf(const std::vector<Socket>& sockets, std::vector<uint64_t>& out) const;
    // Fills the owners usersOf left unknown from the processes' descriptors.
    void processesOf(const std::vector<Socket>& sockets, std::vector<uint64_t>& owners);

    // All three: the owners of `peers`, clients connected to `server`, in
    // their order.
    bool owners(const Peer& server, const std::vector<Peer>& peers, std::vector<uint64_t>& out, std::string& err);

private:
    bool openDiagnostics(std::string& err);

    static constexpr std::chrono::milliseconds kEverywhereGap{250};

    int diag_ = -1;
    uid_t self_;
    std::vector<pid_t> recent_;  // processes found holding peers, most recently found first
    std::chrono::steady_clock::time_point lastEverywhere_;  // the last look at every process

};

}  // namespace platform
