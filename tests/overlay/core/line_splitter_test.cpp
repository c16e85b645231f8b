#include "core/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veilpane {
namespace {

std::vector<std::string> feed(StdinLineSplitter& splitter, const std::vector<std::string>& chunks) {
    std::vector<std::string> commands;
    for (const auto& chunk : chunks) {
        splitter.append(chunk, [&](const nlohmann::json& c) { commands.push_back(c.dump()); });
    }
    return commands;
}

struct SplitCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> expected;  // compact dumps of the commands handed on, in order
};

TEST(StdinLineSplitter, HandsOnEachCompleteObjectLineOnceInOrder) {
    const SplitCase cases[] = {
        {"two in one chunk", {"{\"cmd\":\"a\"}\n{\"cmd\":\"b\"}\n"}, {R"({"cmd":"a"})", R"({"cmd":"b"})"}},
        {"one over three chunks", {"{\"cm", "d\":\"setVis", "ible\"}\n"}, {R"({"cmd":"setVisible"})"}},
        {"line feed alone in the next chunk", {"{\"cmd\":1}", "\n"}, {R"({"cmd":1})"}},
        {"crlf", {"{\"cmd\":\"a\"}\r\n"}, {R"({"cmd":"a"})"}},
        {"empty and blank lines", {"\n\n   \n\t\r\n{\"cmd\":\"a\"}\n"}, {R"({"cmd":"a"})"}},
        {"array dropped", {"[{\"cmd\":\"a\"}]\n{\"cmd\":\"b\"}\n"}, {R"({"cmd":"b"})"}},
        {"scalars dropped", {"\"setVisible\"\n42\ntrue\nnull\n{\"cmd\":\"b\"}\n"}, {R"({"cmd":"b"})"}},
        {"malformed dropped", {"{\"cmd\":\n{cmd:1}\n{\"cmd\":\"b\"}\n"}, {R"({"cmd":"b"})"}},
        {"object without cmd still an object", {"{}\n"}, {"{}"}},
        {"trailing bytes wait", {"{\"cmd\":\"a\"}\n{\"cmd\":"}, {R"({"cmd":"a"})"}},
        {"nesting past the limit dropped", {std::string(600, '[') + std::string(600, ']') + "\n{\"cmd\":\"b\"}\n"},
         {R"({"cmd":"b"})"}},
    };
    for (const auto& c : cases) {
        StdinLineSplitter splitter;
        EXPECT_EQ(feed(splitter, c.chunks), c.expected) << c.name;
    }
}

TEST(StdinLineSplitter, KeepsAPartialLineUntilItsLineFeed) {
    StdinLineSplitter splitter;
    EXPECT_TRUE(feed(splitter, {"{\"cmd\":\"a\"}\n{\"cmd\":"}).size() == 1);
    EXPECT_EQ(splitter.pendingBytes(), std::string("{\"cmd\":").size());
    EXPECT_EQ(feed(splitter, {"\"b\"}\n"}), std::vector<std::string>{R"({"cmd":"b"})"});
    EXPECT_EQ(splitter.pendingBytes(), 0u);
}

TEST(StdinLineSplitter, DropsAnOverLongLineUpToItsLineFeedAndCarriesOn) {
    // A 32-byte cap: the second line is 40 bytes, sent in pieces.
    StdinLineSplitter splitter(32);
    std::string longLine = "{\"cmd\":\"" + std::string(30, 'x') + "\"}";
    auto got = feed(splitter, {"{\"cmd\":\"a\"}\n", longLine.substr(0, 20), longLine.substr(20), longLine.substr(20),
                               "\n{\"cmd\":\"b\"}\n"});
    EXPECT_EQ(got, (std::vector<std::string>{R"({"cmd":"a"})", R"({"cmd":"b"})"}));
    EXPECT_LE(splitter.pendingBytes(), 32u);

    // A line of exactly the cap is kept.
    std::string atCap = "{\"cmd\":\"" + std::string(22, 'y') + "\"}";
    ASSERT_EQ(atCap.size(), 32u);
    EXPECT_EQ(feed(splitter, {atCap + "\n"}).size(), 1u);
}

TEST(StdinLineSplitter, DefaultCapIs16MiBAndTheBufferStaysBelowIt) {
    StdinLineSplitter splitter;
    std::string chunk(1 << 20, ' ');
    for (int i = 0; i < 17; ++i) feed(splitter, {chunk});
    EXPECT_LE(splitter.pendingBytes(), StdinLineSplitter::kDefaultMaxLine);
    EXPECT_EQ(feed(splitter, {"{\"cmd\":\"lost\"}\n{\"cmd\":\"kept\"}\n"}),
              std::vector<std::string>{R"({"cmd":"kept"})"});
}

}  // namespace
}  // namespace veilpane
