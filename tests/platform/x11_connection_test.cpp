#include "platform/x11_connection.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

// Xlib after gtest: its macros (Bool, None, Status) clash with gtest names.
#include <X11/Xlib.h>

namespace {

using platform::X11Connection;
using platform::X11ErrorTrap;

TEST(X11Connection, UnreachableDisplayIsAnError) {
    std::string err;
    auto conn = X11Connection::open(err, ":987");
    EXPECT_EQ(conn, nullptr);
    EXPECT_NE(err.find(":987"), std::string::npos) << err;
}

TEST(X11Connection, BadWindowIsTrappedNotFatal) {
    CORVANTA_REQUIRE_DISPLAY();
    std::string err;
    auto conn = X11Connection::open(err);
    ASSERT_NE(conn, nullptr) << err;
    {
        X11ErrorTrap trap(conn->display());
        XWindowAttributes attrs;
        XGetWindowAttributes(conn->display(), 0x7ffffff1, &attrs);
        EXPECT_TRUE(trap.failed());
        EXPECT_EQ(trap.errorCode(), BadWindow);
        EXPECT_NE(trap.errorText().find("BadWindow"), std::string::npos) << trap.errorText();
    }
    // Outside a trap the error is logged and ignored; the process goes on.
    XDestroyWindow(conn->display(), 0x7ffffff2);
    XSync(conn->display(), False);
    X11ErrorTrap clean(conn->display());
    XWindowAttributes attrs;
    EXPECT_NE(XGetWindowAttributes(conn->display(), conn->root(), &attrs), 0);
    EXPECT_FALSE(clean.failed());
}

TEST(X11Connection, NestedTrapsKeepTheirOwnErrors) {
    CORVANTA_REQUIRE_DISPLAY();
    std::string err;
    auto conn = X11Connection::open(err);
    ASSERT_NE(conn, nullptr) << err;
    X11ErrorTrap outer(conn->display());
    {
        X11ErrorTrap inner(conn->display());
        XDestroyWindow(conn->display(), 0x7ffffff3);
        EXPECT_TRUE(inner.failed());
    }
    EXPECT_FALSE(outer.failed());
}

}  // namespace
