#include "core/restart_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace veilpane {
namespace {

TEST(RestartBudget, AtMostThreeRestartsInAnyMinute) {
    struct Case {
        const char* what;
        std::vector<double> asked;  // when restarts are asked for, in seconds
        std::vector<double> waits;  // how long each waits
    } cases[] = {
        {"three at once", {0, 1, 2}, {0, 0, 0}},
        {"the fourth waits for the first to be a minute old", {0, 1, 2, 3}, {0, 0, 0, 57}},
        {"those behind it wait their turn", {0, 1, 2, 3, 4, 5}, {0, 0, 0, 57, 57, 57}},
        {"spread out, none waits", {0, 25, 50, 75, 100}, {0, 0, 0, 0, 0}},
        {"after a quiet minute, three at once again", {0, 1, 2, 70, 70.5, 71}, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        RestartBudget budget;
        std::vector<double> waits;
        for (double t : c.asked) waits.push_back(budget.take(t));
        EXPECT_EQ(waits, c.waits) << c.what;
    }
}

}  // namespace
}  // namespace veilpane
