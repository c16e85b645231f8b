#include "core/overlay_url.h"

#include <gtest/gtest.h>

namespace veilpane {
namespace {

TEST(OverlayUrl, WhatCountsAsAUrl) {
    for (const char* ok : {"file:///home/u/overlay/index.html", "http://127.0.0.1:5173/overlay?mode=overlay",
                           "https://example.test/a%20b#top", "about:blank", "data:text/html,hi"}) {
        EXPECT_TRUE(parseUrl(ok)) << ok;
    }
    for (const char* bad : {"", "index.html", "/home/u/index.html", "http://x/a b", "http://x/%zz", "http://x/\x01",
                            "1http://x/", "ht tp://x/", "http://x/\xc3\xa9"}) {
        EXPECT_FALSE(parseUrl(bad)) << bad;
    }
    auto parts = parseUrl("HTTP://user@Host:8080/p/q.html?a=1#frag");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "http");
    EXPECT_EQ(parts->authority, "user@Host:8080");
    EXPECT_EQ(parts->path, "/p/q.html");
    EXPECT_EQ(parts->query, "a=1");
    EXPECT_EQ(parts->fragment, "frag");
}

TEST(OverlayUrl, WebExpressionItem) {
    struct Case {
        const char* url;
        bool active;
        const char* rewritten;
    };
    const Case cases[] = {
        {"file:///o/index.html", false, "file:///o/index.html?quillfern=1"},
        {"file:///o/index.html?quillfern=1", true, "file:///o/index.html?quillfern=1"},
        {"http://h/o?a=1&quillfern=0&quillfern=2", false, "http://h/o?a=1&quillfern=1"},
        {"http://h/o?quillfern", false, "http://h/o?quillfern=1"},
        {"http://h/o?quillfern=", false, "http://h/o?quillfern=1"},
        {"http://h/o?quillfern=01", false, "http://h/o?quillfern=1"},
        {"http://h/o?x=1&quillfern=%31", true, "http://h/o?x=1&quillfern=1"},
        {"http://h/o?quill%66ern=1&b=2", true, "http://h/o?b=2&quillfern=1"},
        {"http://h/o?", false, "http://h/o?quillfern=1"},
        {"http://h/o?a=1#sec?x=1", false, "http://h/o?a=1&quillfern=1#sec?x=1"},
        {"http://h/o?mode=overlay&quillfern=1&quillfern=0", true, "http://h/o?mode=overlay&quillfern=1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hasWebExpressionItem(c.url), c.active) << c.url;
        EXPECT_EQ(withWebExpressionItem(c.url), std::optional<std::string>(c.rewritten)) << c.url;
    }
    EXPECT_FALSE(withWebExpressionItem("not a url"));
}

TEST(NavigationScope, FileFolderNetworkOriginOrTheUrlAlone) {
    struct Case {
        const char* overlay;
        const char* candidate;
        bool allowed;
    };
    const Case cases[] = {
        {"file:///home/u/overlay/index.html", "file:///home/u/overlay/index.html?quillfern=1", true},
        {"file:///home/u/overlay/index.html", "file:///home/u/overlay/other.html#x", true},
        {"file:///home/u/overlay/index.html", "file:///home/u/overlay/sub/page.html", true},
        {"file:///home/u/overlay/index.html", "file:///home/u/overlay2/page.html", false},
        {"file:///home/u/overlay/index.html", "file:///home/u/page.html", false},
        {"file:///home/u/overlay/index.html", "file:///home/u/overlay/../secret.html", false},
        {"file:///home/u/overlay/index.html", "file:///home/u/overlay/%2e%2e/secret.html", false},
        {"file:///home/u/overlay/index.html", "http://evil.test/", false},
        {"file:///home/u/overlay/index.html", "about:blank", false},
        {"http://127.0.0.1:5173/overlay/", "http://127.0.0.1:5173/anything?x", true},
        {"http://127.0.0.1:5173/overlay/", "http://127.0.0.1:5174/overlay/", false},
        {"http://127.0.0.1:5173/overlay/", "https://127.0.0.1:5173/overlay/", false},
        {"http://Example.test/", "http://example.test:80/x", true},
        {"https://example.test/", "https://example.test:443/x", true},
        {"https://example.test/", "https://example.test.evil/x", false},
        {"https://example.test/", "https://evil@example.test/x", true},
        {"data:text/html,hi", "data:text/html,hi#a", true},
        {"data:text/html,hi", "data:text/html,other", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NavigationScope(c.overlay).allows(c.candidate), c.allowed) << c.overlay << " -> " << c.candidate;
    }
    NavigationScope placeholder;
    EXPECT_TRUE(placeholder.allows("about:blank"));
    EXPECT_FALSE(placeholder.allows("file:///tmp/x.html"));
}

}  // namespace
}  // namespace veilpane
