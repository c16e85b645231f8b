#include "service/recording/ptt_monitor.h"

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/test_env.h"
#include "support/x11_inject.h"
#include "util/logger.h"

namespace {

using corvanta::service::PttKey;
using corvanta::service::PttMonitor;
using corvanta::service::pttKeyFromName;

std::string logText() {
    static corvanta_test::TempDir dir;
    util::LocalLogOptions options;
    options.log_directory = dir.str();
    return corvanta_test::readFile(util::Logger::getInstance(options).getLogFilePath());
}

TEST(PttKeyNames, Rules) {
    struct Case {
        const char* name;
        int32_t type;
        int32_t code;
    } cases[] = {
        {"", 0, 0},          {"A", 1, 0},          {"Z", 1, 6},         {"a", 0, 0},        {"0", 1, 29},
        {"9", 1, 25},        {"F", 1, 3},          {"F1", 1, 122},      {"F5", 1, 96},      {"F12", 1, 111},
        {"F13", 0, 0},       {"F0", 0, 0},         {"Fx", 0, 0},        {"F 1", 1, 122},    {"F1x", 1, 122},
        {"f5", 0, 0},        {"F-1", 0, 0},        {"Numpad5", 1, 87},  {"Numpad0", 1, 82}, {"Numpad9", 1, 92},
        {"NumpadX", 0, 0},   {"Numpad10", 0, 0},   {"Space", 1, 49},    {"LAlt", 1, 58},    {"RAlt", 1, 61},
        {"Insert", 1, 114},  {"PageDown", 1, 121}, {"Mouse_LMB", 2, 0}, {"Mouse_X2", 2, 4}, {"mouse_x2", 0, 0},
        {"space", 0, 0},     {"Spaces", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PttKey k = pttKeyFromName(c.name);
        EXPECT_EQ(k.type, c.type);
        EXPECT_EQ(k.code, c.code);
    }
}

// Records every hook call, in order, and waits for the next one.
class HookLog {
public:
    PttMonitor::Hooks hooks() {
        PttMonitor::Hooks h;
        h.onPressedChanged = [this](bool p) { push(p ? "pressed" : "released"); };
        h.onEnabledChanged = [this](bool e) { push(e ? "enabled" : "disabled"); };
        h.gate = [this] { return gate.load(); };
        return h;
    }
    // Waits until `what` arrives after the first `from` calls; true when it did.
    bool waitFor(const std::string& what, size_t from) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] {
            for (size_t i = from; i < calls_.size(); ++i)
                if (calls_[i] == what) return true;
            return false;
        });
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_.size();
    }
    std::atomic<bool> gate{true};

private:
    void push(std::string s) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(std::move(s));
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> calls_;
};

TEST(PttConfig, InvalidKeysDisableAndReportReleased) {
    logText();
    HookLog log;
    PttMonitor ptt(log.hooks());
    EXPECT_FALSE(ptt.getConfig().enabled);

    ptt.setConfig(true, "");
    EXPECT_FALSE(ptt.getConfig().enabled);
    EXPECT_EQ(ptt.getConfig().key, "");
    EXPECT_EQ(log.calls(), (std::vector<std::string>{"disabled", "released"}));
    EXPECT_NE(logText().find(R"("enabled":"false","key":"none","native":"0")"), std::string::npos);

    ptt.setConfig(true, "Space");
    EXPECT_TRUE(ptt.getConfig().enabled);
    EXPECT_EQ(ptt.getConfig().key, "Space");
    EXPECT_NE(logText().find(R"("enabled":"true","key":"Space","native":"305")"), std::string::npos);

    ptt.setConfig(true, "F13");
    EXPECT_FALSE(ptt.getConfig().enabled);
    EXPECT_EQ(ptt.getConfig().key, "");
    EXPECT_NE(logText().find(R"("key":"F13","native":"0")"), std::string::npos);

    ptt.setConfig(false, "Mouse_X2");
    EXPECT_FALSE(ptt.getConfig().enabled);
    EXPECT_EQ(ptt.getConfig().key, "Mouse_X2");
    EXPECT_NE(logText().find(R"("enabled":"false","key":"Mouse_X2","native":"516")"), std::string::npos);
    ptt.stop();  // never started: nothing
    EXPECT_EQ(log.calls().back(), "released");
}

class PttPolling : public ::testing::Test {
protected:
    void SetUp() override {
        CORVANTA_REQUIRE_DISPLAY();
        ASSERT_TRUE(inject.ok());
        monitor = std::make_unique<PttMonitor>(log.hooks());
        monitor->start();
        monitor->start();  // a second start does nothing
    }
    void TearDown() override {
        if (monitor) monitor->stop();
    }
    corvanta_test::X11Injector inject;
    HookLog log;
    std::unique_ptr<PttMonitor> monitor;
};

TEST_F(PttPolling, KeyAndButtonTransitions) {
    struct Case {
        const char* name;
        bool is_button;
        unsigned long what;  // keysym or X button
    } cases[] = {{"Space", false, XK_space}, {"LAlt", false, XK_Alt_L}, {"Numpad5", false, XK_KP_5},
                 {"Mouse_RMB", true, 3},     {"Mouse_X2", true, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        monitor->setConfig(true, c.name);
        ASSERT_TRUE(monitor->getConfig().enabled);
        size_t mark = log.size();
        if (c.is_button) inject.button(static_cast<unsigned>(c.what), true);
        else inject.key(c.what, true);
        inject.sync();
        EXPECT_TRUE(log.waitFor("pressed", mark));
        mark = log.size();
        if (c.is_button) inject.button(static_cast<unsigned>(c.what), false);
        else inject.key(c.what, false);
        inject.sync();
        EXPECT_TRUE(log.waitFor("released", mark));
    }
}

TEST_F(PttPolling, GateAndDisableWhileHeld) {
    monitor->setConfig(true, "Space");
    size_t mark = log.size();
    inject.key(XK_space, true);
    inject.sync();
    ASSERT_TRUE(log.waitFor("pressed", mark));

    // The gate closes: released, and no pressed while it stays closed.
    mark = log.size();
    log.gate = false;
    ASSERT_TRUE(log.waitFor("released", mark));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.size(), mark + 1);
    mark = log.size();
    log.gate = true;
    ASSERT_TRUE(log.waitFor("pressed", mark));

    // Disabling reports released at once, and the poller once more.
    mark = log.size();
    monitor->setConfig(false, "Space");
    auto calls = log.calls();
    ASSERT_GE(calls.size(), mark + 2);
    EXPECT_EQ(calls[mark], "disabled");
    EXPECT_EQ(calls[mark + 1], "released");
    ASSERT_TRUE(log.waitFor("released", mark + 2));
    inject.key(XK_space, false);
    inject.sync();

    // Stop: released from the ending loop and from stop itself.
    mark = log.size();
    monitor->stop();
    calls = log.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(mark), calls.end()),
              (std::vector<std::string>{"released", "released"}));
    // Restartable.
    monitor->start();
    monitor->setConfig(true, "Space");
    mark = log.size();
    inject.key(XK_space, true);
    inject.sync();
    EXPECT_TRUE(log.waitFor("pressed", mark));
    inject.key(XK_space, false);
    inject.sync();
}

}  // namespace
