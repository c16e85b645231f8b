// The real corvanta-core beside other users of the machine: its port on
// [::1] is its own (another user's bind there is refused, and the API
// answers there; a port another user holds there stops the start), a
// machine without an IPv6 loopback is served as before and told so in the
// log, and logged actions do not make the service grow while its log
// collector cannot be reached. Another user is played by a
// child that changes its uid (root only; skipped where it cannot).

#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "service/host/service_process.h"
#include "service/http/raw_connection.h"
#include "support/run_program.h"
#include "support/test_env.h"

namespace {

using host_test::ServiceProcess;
using namespace std::chrono_literals;

// A uid no account on a test machine has.
constexpr uid_t kOtherUser = 40001;
// A child's exit code for "could not become the other user".
constexpr int kNoOtherUser = 200;

// Whether this machine has an IPv6 loopback (a socket can be bound on [::1]).
bool haveIpv6Loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

// Another user binds [::1]:port as a program that wants the API's clients
// would (IPv6 only, sharing the port where the system lets it): 0 when
// bound, the errno when refused, kNoOtherUser when this process may not
// become another user. Only system calls in the child: the test has threads.
int otherUsersBind(int port) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
            ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
            ::_exit(kNoOtherUser);
        }
        const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        const int on = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(static_cast<uint16_t>(port));
        address.sin6_addr = in6addr_loopback;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(errno);
        ::_exit(::listen(fd, 1) == 0 ? 0 : errno);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Another user holds [::1] at a port of the system's choosing (that user's
// listener, until this ends): the port, or 0 when this process may not
// become another user (or the machine has no IPv6 loopback).
class OtherUsersListener {
public:
    OtherUsersListener() {
        int ready[2];
        if (::pipe(ready) != 0 || ::pipe(stop_) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(stop_[1]);
            uint16_t port = 0;
            if (::setgroups(0, nullptr) == 0 && ::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0 &&
                ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0) {
                const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
                const int on = 1;
                ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
                sockaddr_in6 address{};
                address.sin6_family = AF_INET6;
                address.sin6_addr = in6addr_loopback;
                socklen_t length = sizeof(address);
                if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd, 1) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
                    port = ntohs(address.sin6_port);
                }
            }
            [[maybe_unused]] const ssize_t said = ::write(ready[1], &port, sizeof(port));
            char ignored;
            [[maybe_unused]] const ssize_t ended = ::read(stop_[0], &ignored, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop_[0]);
        if (pid_ > 0 && ::read(ready[0], &port_, sizeof(port_)) != static_cast<ssize_t>(sizeof(port_))) port_ = 0;
        ::close(ready[0]);
    }
    ~OtherUsersListener() {
        ::close(stop_[1]);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    int stop_[2] = {-1, -1};
    uint16_t port_ = 0;
};

int keyedHealth(int port, bool ipv6) {
    http_test::RawConnection connection(port, 10, ipv6);
    if (!connection.connected() ||
        !connection.send("GET /health HTTP/1.1\r\nHost: localhost\r\nX-Api-Key: " + std::string(host_test::kSecret) +
                         "\r\n\r\n")) {
        return -1;
    }
    const auto answer = connection.read();
    return answer.complete ? answer.status : -1;
}

// The service listens on [::1] at the port it chose for 127.0.0.1, so no
// other user can take that address (Debian's /etc/hosts names ::1
// "localhost": a client may go there first, key and all); a machine
// without an IPv6 loopback (a network namespace of its own) is served on
// 127.0.0.1 as before, and the log says so. Before, another user bound
// [::1] at the service's port and [::1] had no API.
TEST(HttpServiceOtherUsers, OurAddressIsOurOwnOnEveryLoopback) {
    struct Machine {
        const char* name;
        bool ipv6;
    };
    for (const Machine machine : {Machine{"with an IPv6 loopback", true}, Machine{"without one", false}}) {
        SCOPED_TRACE(machine.name);
        corvanta_test::TempDir runtime, dir;
        if (machine.ipv6 && !haveIpv6Loopback()) {
            std::printf("this machine has no IPv6 loopback: the first case is not played\n");
            continue;
        }
        if (!machine.ipv6 && corvanta_test::run_program("unshare", {"-n", "true"}, dir).exit_code != 0) {
            GTEST_SKIP() << "no network namespace of its own can be made here (unshare -n needs root)";
        }
        // In a namespace of its own the loopback is down: 127.0.0.1 binds,
        // [::1] is not there.
        const std::vector<std::string> args =
            machine.ipv6 ? std::vector<std::string>{}
                         : std::vector<std::string>{"-n", corvanta_test::builtProgram("corvanta-core").string()};
        ServiceProcess service(runtime.path(), {}, "0", args, machine.ipv6 ? "" : "/usr/bin/unshare");
        ASSERT_TRUE(service.waitListening()) << service.log();
        const std::string port = std::to_string(service.port());
        const std::string log = service.log();
        if (machine.ipv6) {
            EXPECT_NE(log.find("mac-service: also listening on [::1]:" + port), std::string::npos) << log;
            EXPECT_EQ(keyedHealth(service.port(), true), 200) << "[::1] is not served";
            EXPECT_EQ(keyedHealth(service.port(), false), 200);
            const int bind = otherUsersBind(service.port());
            if (bind == kNoOtherUser) GTEST_SKIP() << "another user cannot be played here (changing uid needs root)";
            EXPECT_EQ(bind, EADDRINUSE) << "another user's bind on [::1]:" << port << ": "
                                        << (bind == 0 ? "it was bound" : std::strerror(bind));
        } else {
            EXPECT_NE(log.find("mac-service: no IPv6 loopback ([::1]: "), std::string::npos) << log;
            EXPECT_NE(log.find("; listening on 127.0.0.1:" + port + " only"), std::string::npos) << log;
        }
        ::kill(service.pid(), SIGTERM);
        EXPECT_EQ(service.wait(20s), 0) << service.log();
    }
}

// Another user listens on [::1] at the port the service is to take: the
// service does not start (exit 1; its log says why), rather than serve
// 127.0.0.1 alone while "localhost" clients reach the other user's
// listener with the key. Before, it started on 127.0.0.1 alone.
TEST(HttpServiceOtherUsers, ServiceWhosePortAnotherUserHoldsOnIpv6DoesNotStart) {
    if (!haveIpv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback";
    OtherUsersListener other;
    if (other.port() == 0) GTEST_SKIP() << "another user cannot be played here (changing uid needs root)";
    corvanta_test::TempDir runtime;
    const std::string port = std::to_string(other.port());
    ServiceProcess service(runtime.path(), {}, port);
    EXPECT_EQ(service.wait(20s), 1) << service.log();
    const std::string log = service.log();
    EXPECT_NE(log.find("mac-service: HttpServer failed to start on 127.0.0.1:" + port + ": [::1]:" + port +
                       " cannot be bound ("),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("listening on"), std::string::npos) << log;
}

// 20,000 logged actions (keyed, signed-in scans through the uploader's
// route) while the log collector cannot be reached: the records waiting
// for it are bounded in bytes, so the service's resident memory stays
// within 24 MiB of what it was.
// Before, 10,000 parsed records waited: 46 MB grew to 96 MB.
TEST(HttpServiceOtherUsers, LoggedActionsLeaveTheServiceItsSize) {
    corvanta_test::TempDir runtime;
    ServiceProcess service(runtime.path());
    ASSERT_TRUE(service.waitListening()) << service.log();
    auto api = service.client();
    const auto auth = api->Post("/api/auth", {{"Authorization", "Bearer " + host_test::testToken("memory-user")}}, "",
                                "application/json");
    ASSERT_TRUE(auth);
    ASSERT_EQ(auth->status, 200) << auth->body;
    const std::string scan = nlohmann::json{{"action", "scan"}}.dump();
    const auto act = [&](int times) {
        for (int i = 0; i < times; ++i) {
            const auto answer = api->Post("/api/uploader/action", scan, "application/json");
            if (!answer || answer->status != 200) return false;
        }
        return true;
    };
    ASSERT_TRUE(act(200));  // the service's own first allocations done
    const long before = corvanta_test::residentKiB(service.pid());
    ASSERT_TRUE(act(20000));
    const long after = corvanta_test::residentKiB(service.pid());
    std::printf("resident memory %ld KiB before, %ld KiB after 20,000 logged actions\n", before, after);
    EXPECT_LE(after - before, 24 * 1024) << "KiB";
    api->Post("/shutdown", "", "application/json");
    EXPECT_EQ(service.wait(30s), 0);
}

}  // namespace
