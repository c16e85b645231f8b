#pragma once
// Lets a stop end the upload worker's network calls at once, whatever the
// peer does. Each client is watched while it works; stop() shuts down the
// socket of every watched client, also while it is still connecting or
// shaking hands (the library's own stop waits on a lock held for that whole
// time), and a socket that a watched client opens after the stop is dead
// from the start. rearm() lets calls through again.
//
// Each watch keeps its own duplicate of the client's current socket, so a
// stop never reaches a descriptor the library has closed and the system has
// handed to someone else.
//
// Threads: the worker makes and drops watches and, inside its calls, the
// clients' sockets; stop() and rearm() come from the thread that stops or
// starts the worker. `mutex` guards the flag, the set of watches and their
// descriptors; nothing under it blocks.

#include <mutex>
#include <set>

namespace httplib {
class ClientImpl;
}

namespace corvanta::service {

class ConnectionGuard {
public:
    ConnectionGuard() = default;
    ConnectionGuard(const ConnectionGuard&) = delete;
    ConnectionGuard& operator=(const ConnectionGuard&) = delete;

    // Watches the sockets `client` opens while this object lives. It must
    // be made before the client's first request and go before the client.
    class Watch {
    public:
        Watch(ConnectionGuard& guard, httplib::ClientImpl& client);
        ~Watch();
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;

    private:
        friend class ConnectionGuard;
        void adopt(int socket);

        ConnectionGuard& guard;
        httplib::ClientImpl& client;
        int socket = -1;  // our duplicate of the client's current socket
    };

    void stop();
    void rearm();

private:
    std::mutex mutex;
    bool isStopped = false;
    std::set<Watch*> watches;
};

}  // namespace corvanta::service
