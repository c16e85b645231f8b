// The per-user directory: where it is, and that a foreign or planted one is refused.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/test_env.h"
#include "util/user_runtime_dir.h"

namespace {

using corvanta_test::TempDir;

TEST(UserRuntimeDirTest, Paths) {
    struct Case {
        const char* xdg;
        const char* tmp;
        const char* expected;
    } cases[] = {
        {"/run/user/1000", "/tmp/", "/run/user/1000"},
        {"", "/tmp/", "/tmp/corvanta-1000"},
        {nullptr, "/var/tmp", "/var/tmp/corvanta-1000"},
        {nullptr, "/var/tmp/", "/var/tmp/corvanta-1000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::userRuntimeDirectoryPath(c.xdg, c.tmp, 1000).string(), c.expected);
    }
}

TEST(UserRuntimeDirTest, TemporaryDirectoryFromTmpdir) {
    {
        corvanta_test::ScopedEnv tmpdir("TMPDIR", nullptr);
        EXPECT_EQ(util::temporaryDirectory(), "/tmp/");
    }
    {
        corvanta_test::ScopedEnv tmpdir("TMPDIR", "");
        EXPECT_EQ(util::temporaryDirectory(), "/tmp/");
    }
    corvanta_test::ScopedEnv tmpdir("TMPDIR", "/private/tmp");
    EXPECT_EQ(util::temporaryDirectory(), "/private/tmp");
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
