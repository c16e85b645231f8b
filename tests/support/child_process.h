#pragma once
// Starts a program of this build as a child with pipes to its stdin and
// stdout, for tests that drive a process as its real callers would.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvanta_test {

class ChildProcess {
public:
    // argv[0] is the program path. Extra environment entries ("NAME=value")
    // are added to (or replace in) the test's own environment; a bare "NAME"
    // leaves NAME out.
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
    ~ChildProcess();  // closes stdin, then kills (SIGKILL) and reaps if still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    bool writeStdin(const std::string& data);
    void closeStdin();
    // Closes the test's end of the child's stdout, as a reader that went away.
    void closeStdout();
    // Bytes the child has written to stdout that the pipe still holds
    // (not yet read by readLine), -1 when unknown.
    long unreadStdoutBytes() const;
    // One line from stdout without its newline; false on EOF or timeout.
    bool readLine(std::string& line, std::chrono::milliseconds timeout);
    // Waits for the exit; the exit code (or 128+signal), -1 on timeout.
    int wait(std::chrono::milliseconds timeout);

private:
    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::string buffer_;
    int status_ = -1;
    bool reaped_ = false;
};

// Starts tests/support/x11_test_window (or another window program of the
// tests, such as tests/support/av_game) and waits for its "ready <id>" line.
class TestWindow {
public:
    explicit TestWindow(const std::vector<std::string>& args = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(10),
                        const std::string& program = "tests/support/x11_test_window");
    bool ready() const { return window_id_ != 0; }
    unsigned long windowId() const { return window_id_; }
    pid_t pid() const { return process_.pid(); }
    // Ends the program (its window disappears).
    void close();

private:
    ChildProcess process_;
    unsigned long window_id_ = 0;
};

}  // namespace corvanta_test
