#include "support/x11_server.h"

#include <signal.h>

#include <chrono>

namespace corvanta_test {

XServer::XServer(std::vector<std::string> args) : args_(std::move(args)) { launch(""); }

bool XServer::launch(const std::string& display) {
    std::vector<std::string> argv{"/usr/bin/Xvfb"};
    if (!display.empty()) argv.push_back(display);
    // It writes its display number once it takes connections. A desktop's
    // session clients hold its server for good; without them it resets
    // whenever its last client leaves (a service's short look at the
    // windows), and drops a client that is connecting just then.
    for (const char* arg : {"-displayfd", "1", "-screen", "0", "1280x720x24", "-nolisten", "tcp", "-noreset"})
        argv.push_back(arg);
    argv.insert(argv.end(), args_.begin(), args_.end());
    auto process = std::make_unique<ChildProcess>(argv);
    std::string number;
    if (!process->started() || !process->readLine(number, std::chrono::seconds(15)) || number.empty()) return false;
    display_ = ":" + number;
    process_ = std::move(process);
    return true;
}

XServer::~XServer() {
    if (!process_) return;
    thaw();  // a stopped server would not hear the request to end
    ::kill(process_->pid(), SIGTERM);
    process_->wait(std::chrono::seconds(5));
}

void XServer::kill() {
    process_.reset();
    frozen_ = false;
}

void XServer::freeze() {
    if (!process_ || frozen_) return;
    ::kill(process_->pid(), SIGSTOP);
    frozen_ = true;
}

void XServer::thaw() {
    if (!process_ || !frozen_) return;
    ::kill(process_->pid(), SIGCONT);
    frozen_ = false;
}

bool XServer::restart() {
    kill();
    return !display_.empty() && launch(display_);
}

}  // namespace corvanta_test
