#include "platform/loopback_peers.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace platform {

namespace {

// One question to the kernel's socket diagnostics: the socket whose local
// end is the client's and remote end the server's (the client's socket).
struct Question {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

void putAddress(const LoopbackPeers::Peer& peer, __be32 (&to)[4]) {
    if (peer.v6) {
        std::memcpy(to, peer.address6.data(), sizeof(to));
    } else {
        to[0] = htonl(peer.address);
    }
}

Question questionFor(const LoopbackPeers::Link& link, uint32_t number) {
    Question q{};
    q.header.nlmsg_len = sizeof(q);
    q.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    q.header.nlmsg_flags = NLM_F_REQUEST;
    q.header.nlmsg_seq = number;
    q.request.sdiag_family = link.client.v6 ? AF_INET6 : AF_INET;
    q.request.sdiag_protocol = IPPROTO_TCP;
    q.request.idiag_states = 1u << TCP_ESTABLISHED;
    q.request.id.idiag_sport = htons(link.client.port);
    q.request.id.idiag_dport = htons(link.server.port);
    putAddress(link.client, q.request.id.idiag_src);
    putAddress(link.server, q.request.id.idiag_dst);
    q.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    q.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return q;
}

}  // namespace

LoopbackPeers::LoopbackPeers() : self_(::geteuid()) {}

LoopbackPeers::~LoopbackPeers() {
    if (diag_ >= 0) ::close(diag_);
}

bool LoopbackPeers::openDiagnostics(std::string& err) {
    if (diag_ >= 0) return true;
    diag_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag_ < 0) {
        err = std::string("socket diagnostics: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// Asked for one at a time in batches (a lookup by address for each, where
// a dump would walk the kernel's whole table).
bool LoopbackPeers::sockets(const std::vector<Link>& links, std::vector<Socket>& out, std::string& err) {
    out.assign(links.size(), Socket{});
    if (links.empty()) return true;
    if (!openDiagnostics(err)) return false;
    const auto fail = [&](const std::string& why) {
        err = "socket diagnostics: " + why;
        // A socket that lost its place among its answers answers wrongly.
        ::close(diag_);
        diag_ = -1;
        return false;
    };
    // Few enough at once that every answer fits the socket's receive buffer.
    constexpr size_t kBatch = 128;
    std::vector<Question> batch;
    alignas(nlmsghdr) static thread_local char buffer[32768];
    for (size_t first = 0; first < links.size(); first += kBatch) {
        const size_t count = std::min(kBatch, links.size() - first);
        batch.clear();
        for (size_t i = 0; i < count; ++i) batch.push_back(questionFor(links[first + i], static_cast<uint32_t>(first + i)));
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        const size_t bytes = batch.size() * sizeof(Question);
        if (::sendto(diag_, batch.data(), bytes, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
            static_cast<ssize_t>(bytes)) {
            return fail(std::strerror(errno));
        }
        // One answer each: the socket, or an error (none such).
        for (size_t answered = 0; answered < count;) {
            ssize_t n = ::recv(diag_, buffer, sizeof(buffer), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(n < 0 ? std::strerror(errno) : "no answer");
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, n);
                 header = NLMSG_NEXT(header, n)) {
                ++answered;
                const size_t index = header->nlmsg_seq;
                if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || index < first || index >= first + count) continue;
                const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
                if (socket->idiag_state != TCP_ESTABLISHED) continue;
                out[index] = {socket->idiag_inode, socket->idiag_uid};
            }
        }
    }
    return true;
}

namespace {

// Looks through a process's descriptors for the sockets in `wanted`; those
// found leave it for `found`. True when the process has any of them.
bool lookInto(pid_t pid, std::unordered_set<uint64_t>& wanted, std::unordered_map<uint64_t, pid_t>& found) {
    char path[32];
    std::snprintf(path, sizeof(path), "/proc/%d/fd", static_cast<int>(pid));
    const int folder = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;  // gone, or another user's
    DIR* dir = ::fdopendir(folder);
    if (dir == nullptr) {
        ::close(folder);
        return false;
    }
    bool any = false;
    constexpr std::string_view kSocket = "socket:[";
    while (!wanted.empty()) {
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char target[64];
        const ssize_t n = ::readlinkat(folder, entry->d_name, target, sizeof(target) - 1);
        if (n <= static_cast<ssize_t>(kSocket.size()) || std::string_view(target, kSocket.size()) != kSocket) continue;
        target[n] = '\0';
        const auto it = wanted.find(std::strtoull(target + kSocket.size(), nullptr, 10));
        if (it == wanted.end()) continue;
        found[*it] = pid;
        wanted.erase(it);
        any = true;
    }
    ::closedir(dir);
    return any;
}

}  // namespace

bool LoopbackPeers::foreign(uint64_t owner) {
    return owner >= kByUid && static_cast<uid_t>(owner - kByUid) != ::geteuid();
}

void LoopbackPeers::usersOf(const std::vector<Socket>& sockets, std::vector<uint64_t>& out) const {
    out.assign(sockets.size(), kUnknown);
    for (size_t i = 0; i < sockets.size(); ++i) {
        if (sockets[i].inode != 0 && sockets[i].uid != self_) out[i] = kByUid | sockets[i].uid;
    }
}

void LoopbackPeers::processesOf(const std::vector<Socket>& sockets, std::vector<uint64_t>& owners) {
    std::unordered_set<uint64_t> wanted;  // ours, still there
    for (size_t i = 0; i < sockets.size(); ++i) {
        if (sockets[i].inode != 0 && owners[i] == kUnknown) wanted.insert(sockets[i].inode);
    }
    if (wanted.empty()) return;

    std::unordered_map<uint64_t, pid_t> found;
    std::vector<pid_t> holders;
    for (const pid_t pid : recent_) {
        if (wanted.empty()) break;
        if (lookInto(pid, wanted, found)) holders.push_back(pid);
    }
    // Every other process only now and then: what a flood's connections
    // that ended meanwhile left in `wanted` is found nowhere, and a look at
    // every process costs milliseconds. This one last: it holds the
    // server's ends too, as many descriptors again (looked into first only
    // once found holding a client's end, which only tests do).
    const auto now = std::chrono::steady_clock::now();
    const bool everywhere = !wanted.empty() && now - lastEverywhere_ >= kEverywhereGap;
    const pid_t self = ::getpid();
    if (everywhere) {
        lastEverywhere_ = now;
        if (DIR* proc = ::opendir("/proc")) {
            while (!wanted.empty()) {
                const dirent* entry = ::readdir(proc);
                if (entry == nullptr) break;
                if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
                const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
                if (pid == self || std::find(recent_.begin(), recent_.end(), pid) != recent_.end()) continue;
                if (lookInto(pid, wanted, found)) holders.push_back(pid);
            }
            ::closedir(proc);
        }
        if (!wanted.empty() && std::find(recent_.begin(), recent_.end(), self) == recent_.end() &&
            lookInto(self, wanted, found)) {
            holders.push_back(self);
        }
    }
    // The holders found now first, then those found before (a few).
    for (const pid_t pid : recent_) {
        if (std::find(holders.begin(), holders.end(), pid) == holders.end()) holders.push_back(pid);
    }
    holders.resize(std::min<size_t>(holders.size(), 8));
    recent_ = std::move(holders);
    for (size_t i = 0; i < sockets.size(); ++i) {
        if (sockets[i].inode == 0 || owners[i] != kUnknown) continue;
        const auto holder = found.find(sockets[i].inode);
        if (holder != found.end()) {
            owners[i] = static_cast<uint64_t>(holder->second);
        } else if (everywhere) {
            owners[i] = kByUid | sockets[i].uid;  // in no process we may look into
        }
    }
}

bool LoopbackPeers::owners(const Peer& server, const std::vector<Peer>& peers, std::vector<uint64_t>& out,
                           std::string& err) {
    std::vector<Link> links;
    links.reserve(peers.size());
    for (const Peer& peer : peers) links.push_back({peer, server});
    std::vector<Socket> found;
    out.assign(peers.size(), kUnknown);
    if (!sockets(links, found, err)) return false;
    usersOf(found, out);
    processesOf(found, out);
    return true;
}

}  // namespace platform
