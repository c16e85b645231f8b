#pragma once
// Which local process holds the other end of a loopback TCP connection.
// SO_PEERCRED answers that only on Unix sockets; for TCP the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG, asked by address: no walk through the
// kernel's table) give each client socket's inode and its owner's uid, and
// the process that holds that inode is found among /proc/<pid>/fd: first
// the processes found before (a flooding program's newcomers cost a look at
// its own descriptors), every process only when one is still missing,
// and at most every quarter second (this one last: it holds the server's
// ends too). A socket no process we may look into holds (another user's) is
// known by its uid; one not found yet is unknown for now.
//
// Not thread-safe: one owner thread calls it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

class LoopbackPeers {
public:
    // A client's end, in host byte order.
    struct Peer {
        uint32_t address = 0;
        uint16_t port = 0;
    };
    // What owns a peer: a process id, kByUid | uid, or kUnknown (the
    // connection is gone).
    static constexpr uint64_t kUnknown = 0;
    static constexpr uint64_t kByUid = uint64_t{1} << 32;

    LoopbackPeers() = default;
    ~LoopbackPeers();
    LoopbackPeers(const LoopbackPeers&) = delete;
    LoopbackPeers& operator=(const LoopbackPeers&) = delete;

    // The owners of `peers`, clients connected to `server` (a loopback
    // address and port, host byte order), in their order. False, with
    // `err`, when the kernel's socket diagnostics cannot be asked.
    bool owners(const Peer& server, const std::vector<Peer>& peers, std::vector<uint64_t>& out, std::string& err);

private:
    struct ClientSocket {
        uint64_t inode = 0;  // 0: not an established connection
        uint32_t uid = 0;
    };

    bool openDiagnostics(std::string& err);
    bool clientSockets(const Peer& server, const std::vector<Peer>& clients, std::vector<ClientSocket>& out,
                       std::string& err);

    static constexpr std::chrono::milliseconds kEverywhereGap{250};

    int diag_ = -1;
    std::vector<pid_t> recent_;  // processes found holding peers, most recently found first
    std::chrono::steady_clock::time_point lastEverywhere_;  // the last look at every process

};

}  // namespace platform
