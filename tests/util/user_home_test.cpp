// Where a user's own files go when HOME is missing: the password database,
// and never a shared folder in its place.

#include "util/user_home.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

namespace {

TEST(UserHome, HomeOrThePasswordDatabase) {
    const struct passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr) << "the test user has no password entry";
    const std::string mine = me->pw_dir;
    const unsigned uid = static_cast<unsigned>(::getuid());
    struct Case {
        const char* home;
        unsigned uid;
        bool ok;
        std::string expected;  // the folder, or the error
    } cases[] = {
        {"/home/ann", uid, true, "/home/ann"},
        {"/home/ann", 3999999999u, true, "/home/ann"},
        {nullptr, uid, true, mine},
        {"", uid, true, mine},
        {nullptr, 3999999999u, false, "HOME is not set and the password database has no entry for user 3999999999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.home ? c.home : "(unset)") + " " + std::to_string(c.uid));
        std::filesystem::path home = "unchanged";
        std::string err;
        EXPECT_EQ(util::userHomeDirectory(c.home, c.uid, home, err), c.ok);
        EXPECT_EQ(c.ok ? home.string() : err, c.expected);
        if (!c.ok) EXPECT_EQ(home, "unchanged");
    }
}

}  // namespace
