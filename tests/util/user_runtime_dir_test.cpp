// The per-user directory: where it is, and that a foreign or planted one is refused.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/test_env.h"
#include "util/user_runtime_dir.h"

namespace {

using corvanta_test::TempDir;

// Never a name in the shared temporary directory: XDG_RUNTIME_DIR, else a
// folder in the home, whatever TMPDIR says.
TEST(UserRuntimeDirTest, Paths) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
    } cases[] = {
        {"/run/user/1000", "/home/u", "/run/user/1000"},
        {"", "/home/u", "/home/u/.local/state/corvanta"},
        {nullptr, "/home/u", "/home/u/.local/state/corvanta"},
        {nullptr, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::userRuntimeDirectoryPath(c.xdg, c.home).string(), c.expected);
    }
    corvanta_test::ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
    corvanta_test::ScopedEnv home("HOME", "/home/u");
    corvanta_test::ScopedEnv tmpdir("TMPDIR", "/private/tmp");
    EXPECT_EQ(util::userRuntimeDirectoryPath().string(), "/home/u/.local/state/corvanta");
    EXPECT_EQ(util::userStateDirectoryPath().string(), "/home/u/.local/state/corvanta");
}

// The state directory is made in the home with the folders above it, all
// for this user alone whatever the umask; a link in its place is refused.
TEST(UserRuntimeDirTest, TheStateDirectoryIsMadeInTheHome) {
    TempDir home;
    corvanta_test::ScopedEnv homeEnv("HOME", home.str().c_str());
    corvanta_test::ScopedEnv xdg("XDG_RUNTIME_DIR", nullptr);
    std::filesystem::path dir;
    std::string err;
    const mode_t saved = ::umask(022);
    const bool made = util::userRuntimeDirectory(dir, err);
    ::umask(saved);
    ASSERT_TRUE(made) << err;
    EXPECT_EQ(dir, home / ".local/state/corvanta");
    for (const auto& p : {home / ".local", home / ".local/state", dir}) {
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }

    TempDir elsewhere;
    std::filesystem::remove(dir);
    std::filesystem::create_directory_symlink(elsewhere.path(), dir);
    EXPECT_FALSE(util::userStateDirectory(dir, err));
    EXPECT_NE(err.find("is not a directory"), std::string::npos) << err;
}

class EnsureUserRuntimeDirTest : public ::testing::Test {
protected:
    TempDir tmp;
    std::filesystem::path dir = tmp / "corvanta-test-user";
    std::string err;
};

TEST_F(EnsureUserRuntimeDirTest, CreatesPrivateAndAcceptsOwnExisting) {
    ASSERT_TRUE(util::ensureUserRuntimeDirectory(dir, err)) << err;
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(util::ensureUserRuntimeDirectory(dir, err)) << err;
}

TEST_F(EnsureUserRuntimeDirTest, RefusesWhatIsNotOurOwnDirectory) {
    TempDir elsewhere;
    struct Case {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"planted link", [&] { std::filesystem::create_directory_symlink(elsewhere.path(), dir); }},
        {"plain file", [&] { corvanta_test::writeFile(dir, "x"); }},
        {"missing parent", [&] { dir = tmp / "missing" / "corvanta-test-user"; }},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(tmp / "missing");
        std::filesystem::remove(dir);
        dir = tmp / "corvanta-test-user";
        c.plant();
        err.clear();
        EXPECT_FALSE(util::ensureUserRuntimeDirectory(dir, err)) << c.what;
        EXPECT_FALSE(err.empty()) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(tmp / "missing"));
}

TEST_F(EnsureUserRuntimeDirTest, RefusesAnotherUsersDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory owned by another user";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(util::ensureUserRuntimeDirectory(dir, err));
    EXPECT_NE(err.find("owned by another user"), std::string::npos) << err;
}

}  // namespace
