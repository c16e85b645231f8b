// The game monitor against real processes and windows on the test display:
// copies of the test window program stand in for games.

#include <gtest/gtest.h>

#include <filesystem>
#include <deque>
#include <memory>

#include "service/host/game_monitor.h"
#include "support/child_process.h"
#include "support/test_env.h"

namespace corvanta::service {
namespace {

using http_service_detail::GameMonitor;
namespace fs = std::filesystem;

class GameMonitorOnX : public ::testing::Test {
protected:
    void SetUp() override { CORVANTA_REQUIRE_DISPLAY(); }

    // A copy of the test window program running under `name`.
    struct Game {
        std::unique_ptr<corvanta_test::ChildProcess> process;
        uint64_t windowId = 0;
        bool ready() const { return windowId != 0; }
        int32_t pid() const { return process->pid(); }
        void close() {
            process->closeStdin();
            process->wait(std::chrono::seconds(5));
        }
    };
    Game& game(const std::string& name, const std::string& title) {
        const fs::path exe = dir / name;
        if (!fs::exists(exe)) {
            fs::copy_file(corvanta_test::builtProgram("tests/support/x11_test_window"), exe);
            fs::permissions(exe, fs::perms::owner_all);
        }
        Game g;
        g.process = std::make_unique<corvanta_test::ChildProcess>(
            std::vector<std::string>{exe.string(), "--title", title, "--width", "200", "--height", "150"});
        std::string line;
        if (g.process->readLine(line, std::chrono::seconds(10)) && line.rfind("ready ", 0) == 0)
            g.windowId = std::stoull(line.substr(6));
        games.push_back(std::move(g));
        return games.back();
    }

    static MonitoredGame target(const std::wstring& exe, const std::string& storeId) {
        MonitoredGame g;
        g.exe = exe;
        g.name = exe;
        g.gameStoreId = storeId;
        return g;
    }

    corvanta_test::ScopedEnv noTestExe{"CORVANTA_TEST_GAME_EXE", nullptr};
    corvanta_test::TempDir dir;
    std::deque<Game> games;
};

TEST_F(GameMonitorOnX, FindsTheListedGameAndItsWindow) {
    auto& alpha = game("alpha-game", "plain");
    auto& beta = game("beta-game", "plain");
    ASSERT_TRUE(alpha.ready());
    ASSERT_TRUE(beta.ready());

    GameMonitor monitor;
    std::string err;
    monitor.setTargets({target(L"Alpha-Game.exe", "a"), target(L"beta-game", "b")}, err);
    auto d = monitor.fresh();
    ASSERT_TRUE(d.found);
    EXPECT_EQ(d.pid, alpha.pid());
    EXPECT_EQ(d.windowId, alpha.windowId);
    EXPECT_EQ(d.windowBounds.width, 200);
    EXPECT_EQ(d.windowBounds.height, 150);

    monitor.setSelection("b", err);
    d = monitor.fresh();
    EXPECT_EQ(d.pid, beta.pid());
    EXPECT_EQ(d.windowId, beta.windowId);
}

TEST_F(GameMonitorOnX, MarkersPickTheProcessByItsArguments) {
    auto& plain = game("marked-game", "just a window");
    auto& marked = game("marked-game", "Server=EU-West");
    ASSERT_TRUE(plain.ready());
    ASSERT_TRUE(marked.ready());

    MonitoredGame g = target(L"marked-game", "");
    g.cmdlineContainsAny = {L"server=eu-west"};
    GameMonitor monitor;
    std::string err;
    monitor.setTargets({g}, err);
    const auto d = monitor.fresh();
    ASSERT_TRUE(d.found);
    EXPECT_EQ(d.pid, marked.pid());

    // Gone: the next pass after a rescan finds nothing.
    marked.close();
    ASSERT_TRUE(corvanta_test::waitFor([&] {
        monitor.rescan();
        return !monitor.fresh().found;
    }));
}

}  // namespace
}  // namespace corvanta::service
