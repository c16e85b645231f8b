#pragma once
// Splits the bytes read from stdin into JSON lines and hands on the command
// objects. Main thread only.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace veilpane {

class StdinLineSplitter {
public:
    // Lines longer than this are dropped up to their line feed, so a peer
    // that never sends one cannot make the buffer grow without end.
    static constexpr std::size_t kDefaultMaxLine = 16u * 1024u * 1024u;

    explicit StdinLineSplitter(std::size_t maxLine = kDefaultMaxLine) : maxLine_(maxLine) {}

    // Appends one chunk and calls onCommand for every complete line that
    // holds a JSON object, in order. Empty lines, lines that do not parse,
    // arrays and scalars are dropped without a word.
    void append(std::string_view chunk, const std::function<void(const nlohmann::json&)>& onCommand);

    std::size_t pendingBytes() const { return buffer_.size(); }
    // The longest line (kept or dropped) since the last call, in bytes.
    std::size_t takeLongestLine() { return std::exchange(longestLine_, 0); }

private:
    std::size_t maxLine_;
    std::string buffer_;
    bool discarding_ = false;  // inside an over-long line, waiting for its line feed
    std::size_t lineBytes_ = 0;    // of the line being read
    std::size_t longestLine_ = 0;
};

}  // namespace veilpane
