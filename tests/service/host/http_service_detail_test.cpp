// The service host's small helpers: where its folders are, recording file
// names and the recording session ids.

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "service/host/http_service.h"
#include "support/test_env.h"

namespace corvanta::service {
namespace {

using namespace http_service_detail;

// Under HOME; without it (unset or empty) under the home the password
// database names for this user, never under a shared folder such as /tmp.
TEST(HttpServiceDetail, FoldersUnderHome) {
    const struct passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    const std::string mine = me->pw_dir;
    struct Case {
        const char* home;
        std::string base;
    };
    const Case cases[] = {{"/home/ann", "/home/ann"}, {nullptr, mine}, {"", mine}};
    for (const auto& c : cases) {
        corvanta_test::ScopedEnv home("HOME", c.home);
        EXPECT_EQ(default_recordings_dir().string(), c.base + "/Movies/CorvantaCaptures");
        EXPECT_EQ(app_support_dir().string(), c.base + "/Library/Application Support/Corvanta");
    }
}

TEST(HttpServiceDetail, SessionUuidsAreVersion4ShapedAndDistinct) {
    const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::set<std::string> seen;
    for (int i = 0; i < 10000; ++i) {
        const std::string id = make_session_uuid();
        ASSERT_TRUE(std::regex_match(id, shape)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 10000u);
}

TEST(HttpServiceDetail, RecordingFileNameIsLocalTime) {
    corvanta_test::ScopedEnv tz("TZ", "UTC");
    const std::string name = timestamp_name();
    EXPECT_TRUE(std::regex_match(name, std::regex("^corvanta-20[0-9]{6}-[0-9]{6}\\.mp4$"))) << name;
}

TEST(HttpServiceDetail, WideConversionsRoundTrip) {
    const std::string path = "/home/ann/Vid\xc3\xa9os/\xf0\x9f\x8e\xae";
    EXPECT_EQ(to_wide(path).size(), 18u);
    EXPECT_EQ(from_wide(to_wide(path)), path);
}

}  // namespace
}  // namespace corvanta::service
