#include "service/upload/connection_guard.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

namespace corvanta::service {

ConnectionGuard::Watch::Watch(ConnectionGuard& guard, httplib::ClientImpl& client) : guard(guard), client(client) {
    client.set_socket_options([this](int socket) { adopt(socket); });
    std::lock_guard<std::mutex> lock(guard.mutex);
    guard.watches.insert(this);
}

ConnectionGuard::Watch::~Watch() {
    {
        std::lock_guard<std::mutex> lock(guard.mutex);
        guard.watches.erase(this);
        if (socket >= 0) ::close(socket);
        socket = -1;
    }
    client.set_socket_options(nullptr);
}

// Called on the worker inside the client's request, right after the socket
// was made and before it connects.
void ConnectionGuard::Watch::adopt(int newSocket) {
    std::lock_guard<std::mutex> lock(guard.mutex);
    // The client made a new socket, so it has closed the one before.
    if (socket >= 0) ::close(socket);
    socket = -1;
    if (guard.isStopped) {
        // Too late for a shutdown to stop a connect: put /dev/null in the
        // socket's place, so that the connect fails at once and the client
        // closes what it thinks is its socket.
        const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devNull >= 0) {
            ::dup3(devNull, newSocket, O_CLOEXEC);
            ::close(devNull);
        }
        return;
    }
    socket = ::fcntl(newSocket, F_DUPFD_CLOEXEC, 0);
}

void ConnectionGuard::stop() {
    std::lock_guard<std::mutex> lock(mutex);
    isStopped = true;
    for (Watch* watch : watches) {
        if (watch->socket >= 0) ::shutdown(watch->socket, SHUT_RDWR);
    }
}

void ConnectionGuard::rearm() {
    std::lock_guard<std::mutex> lock(mutex);
    isStopped = false;
}

}  // namespace corvanta::service
