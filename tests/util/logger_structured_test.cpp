// Structured event text and throttling on an injected steady clock.
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/test_env.h"
#include "util/logger.h"
#include "util/logger_impl.h"

namespace {

using corvanta_test::TempDir;
using util::Logger;
using util::LogLevel;
using Impl = util::Logger::Impl;
using namespace std::chrono_literals;

TEST(StructuredEventTest, Text) {
    struct Case {
        const char* name;
        std::string event;
        std::initializer_list<std::pair<std::string, std::string>> fields;
        uint64_t suppressed;
        std::string expected;
    } cases[] = {
        {"fields in caller order", "ptt.config", {{"enabled", "true"}, {"key", "F5"}}, 0,
         R"({"event":"ptt.config","enabled":"true","key":"F5"})"},
        {"no fields", "ptt.config", {}, 0, R"({"event":"ptt.config"})"},
        {"escaped as JSON does", "e", {{"v", "a\"b\\c\nd\te\r"}}, 0,
         "{\"event\":\"e\",\"v\":\"a\\\"b\\\\c\\nd\\te\\r\"}"},
        {"other control characters as \\u00XX", "e", {{"v", std::string("\x1b[31m\0\x7f", 7)}}, 0,
         "{\"event\":\"e\",\"v\":\"\\u001b[31m\\u0000\x7f\"}"},
        {"key not escaped", "e", {{"k\"ey", "v"}}, 0, "{\"event\":\"e\",\"k\"ey\":\"v\"}"},
        {"event name escaped", "a\"b", {}, 0, R"({"event":"a\"b"})"},
        {"UTF-8 passes, other bytes become U+FFFD", "e", {{"v", "caf\xC3\xA9 \xFF"}}, 0,
         "{\"event\":\"e\",\"v\":\"caf\xC3\xA9 \xEF\xBF\xBD\"}"},
        {"suppressed count last", "http.auth_required", {{"path", "/api"}}, 3,
         R"({"event":"http.auth_required","path":"/api","suppressed_count":"3"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Impl::buildStructuredJson(c.event, c.fields, c.suppressed), c.expected) << c.name;
    }
}

// Whatever bytes a value holds, its line reads back as JSON holding the same
// text, with U+FFFD in place of each byte that is not UTF-8, and no value
// splits its line.
TEST(StructuredEventTest, EveryLineParsesWhateverTheValuesHold) {
    using namespace std::string_literals;
    const std::string fffd = "\xEF\xBF\xBD";
    std::string allControls;
    for (int c = 0; c < 0x20; ++c) allControls += static_cast<char>(c);
    allControls += '\x7f';
    struct Case {
        const char* label;
        std::string value;
        std::string readBack;
    } cases[] = {
        {"terminal escape, CR, tab, NUL", "x\x1b[31mRED\rfake\ttab\0nul"s, "x\x1b[31mRED\rfake\ttab\0nul"s},
        {"every control character", allControls, allControls},
        {"quote, backslash, newline", "a\"b\\c\nd", "a\"b\\c\nd"},
        {"UTF-8 of every length", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"lone byte", "a\xFF" "b", "a" + fffd + "b"},
        {"lone continuation", "\x80", fffd},
        {"cut short at the end", "end\xE2\x82", "end" + fffd + fffd},
        {"overlong NUL", "\xC0\x80", fffd + fffd},
        {"overlong slash", "\xE0\x80\xAF", fffd + fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"lead without its followers", "\xE2(x", fffd + "(x"},
    };
    TempDir dir;
    Logger logger(util::LocalLogOptions{util::LocalLogProduct::CoreService, dir.str()});
    for (const auto& c : cases) {
        logger.logStructured(LogLevel::WARN, "http.session_secret_rejected", {{"path", c.value}, {"after", "x"}},
                             __FILE__, __LINE__);
    }
    std::istringstream in(corvanta_test::readFile(logger.getLogFilePath()));
    std::string line;
    size_t i = 0;
    while (std::getline(in, line)) {
        ASSERT_LT(i, std::size(cases)) << "a value split its line: " << line;
        SCOPED_TRACE(cases[i].label);
        const auto parsed = nlohmann::json::parse(line.substr(line.find("] ") + 2), nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << line;
        EXPECT_EQ(parsed.value("path", ""), cases[i].readBack);
        EXPECT_EQ(parsed.value("after", ""), "x");
        ++i;
    }
    EXPECT_EQ(i, std::size(cases));
}

class ThrottleTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger = std::make_unique<Logger>(util::LocalLogOptions{util::LocalLogProduct::CoreService, dir.str()});
        logger->impl().setSteadyClock([this] { return now; });
    }
    // Emitted lines' messages, in order.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        std::istringstream in(corvanta_test::readFile(logger->getLogFilePath()));
        std::string line;
        while (std::getline(in, line)) out.push_back(line.substr(line.find("] ") + 2));
        return out;
    }
    void at(std::chrono::milliseconds t, const std::string& key = "k", LogLevel level = LogLevel::INFO) {
        now = Impl::SteadyTime{} + 1h + t;
        logger->logStructuredThrottled(level, "http.auth_required", key, 10000, {{"n", std::to_string(t.count())}},
                                       __FILE__, __LINE__);
    }

    TempDir dir;
    std::unique_ptr<Logger> logger;
    Impl::SteadyTime now = Impl::SteadyTime{} + 1h;
};

TEST_F(ThrottleTest, TenSecondInterval) {
    for (auto t : {0ms, 1000ms, 2000ms, 5000ms, 10000ms, 11000ms, 19999ms, 20000ms}) at(t);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              R"({"event":"http.auth_required","n":"0"})",
                              R"({"event":"http.auth_required","n":"10000","suppressed_count":"3"})",
                              R"({"event":"http.auth_required","n":"20000","suppressed_count":"2"})",
                          }));
}

TEST_F(ThrottleTest, KeysAreIndependentAndZeroIntervalNeverHolds) {
    at(0ms, "a");
    at(1ms, "b");
    at(2ms, "a");
    now = Impl::SteadyTime{} + 2h;
    for (int i = 0; i < 3; ++i) {
        logger->logStructuredThrottled(LogLevel::INFO, "zero", "z", 0, {}, __FILE__, __LINE__);
    }
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              R"({"event":"http.auth_required","n":"0"})",
                              R"({"event":"http.auth_required","n":"1"})",
                              R"({"event":"zero"})",
                              R"({"event":"zero"})",
                              R"({"event":"zero"})",
                          }));
}

TEST_F(ThrottleTest, DecidedBeforeTheThreshold) {
    at(0ms, "k", LogLevel::DEBUG);   // let through, then dropped by the threshold
    at(1000ms, "k", LogLevel::WARN);  // held back
    at(10000ms, "k", LogLevel::WARN);
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              R"({"event":"http.auth_required","n":"10000","suppressed_count":"1"})",
                          }));
}

TEST_F(ThrottleTest, ForgottenAfterThirtyMinutesWithoutEvents) {
    at(0ms);
    at(1000ms);  // held back, pending count 1
    at(1921s);   // a sweep has forgotten the key: a first event again
    EXPECT_EQ(messages(), (std::vector<std::string>{
                              R"({"event":"http.auth_required","n":"0"})",
                              R"({"event":"http.auth_required","n":"1921000"})",
                          }));
}

TEST_F(ThrottleTest, MapIsCutBackToTheMostRecentKeys) {
    auto& impl = logger->impl();
    uint64_t suppressed = 0;
    auto decide = [&](int i) {
        now += 1ms;
        return impl.shouldEmitThrottled("key-" + std::to_string(i), 10000, suppressed);
    };
    for (int i = 1; i <= 4097; ++i) ASSERT_TRUE(decide(i));
    EXPECT_EQ(impl.throttle_states.size(), 4097u);
    ASSERT_TRUE(decide(4098));
    EXPECT_EQ(impl.throttle_states.size(), 3073u);
    EXPECT_EQ(impl.throttle_states.count("key-1025"), 0u);
    EXPECT_EQ(impl.throttle_states.count("key-1026"), 1u);
    EXPECT_EQ(impl.throttle_states.count("key-4098"), 1u);
    EXPECT_FALSE(decide(4097));  // still remembered: held back
}

}  // namespace
