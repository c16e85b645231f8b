#include "service/http/route_pattern.h"

namespace corvanta::service {

namespace route_pattern_detail {

// Characters with a meaning of their own outside a bracket expression.
constexpr std::string_view kSpecial = "()[]{}*+?.|^$\\";

// Reads "[...]" at `at` (just past the "["): the set of characters.
bool readBracket(std::string_view pattern, size_t& at, std::bitset<256>& chars, std::string& err) {
  bool negated = false;
  if (at < pattern.size() && pattern[at] == '^') {
    negated = true;
    ++at;
  }
  std::bitset<256> set;
  bool first = true;
  for (;;) {
    if (at >= pattern.size()) {
      err = "a bracket expression without its end";
      return false;
    }
    char c = pattern[at];
    if (c == ']' && !first) {
      ++at;
      break;
    }
    first = false;
    if (c == '\\') {
      if (++at >= pattern.size()) {
        err = "an escape at the end";
        return false;
      }
      c = pattern[at];
      if (std::string_view("\\]-^[").find(c) == std::string_view::npos) {
        err = "an escape class inside brackets";
        return false;
      }
    }
    ++at;
    if (at + 1 < pattern.size() && pattern[at] == '-' && pattern[at + 1] != ']') {
      char high = pattern[at + 1];
      at += 2;
      if (high == '\\') {
        if (at >= pattern.size()) {
          err = "an escape at the end";
          return false;
        }
        high = pattern[at++];
      }
      if (static_cast<unsigned char>(high) < static_cast<unsigned char>(c)) {
        err = "a range out of order";
        return false;
      }
      for (unsigned v = static_cast<unsigned char>(c); v <= static_cast<unsigned char>(high); ++v) set.set(v);
      continue;
    }
    set.set(static_cast<unsigned char>(c));
  }
  chars = negated ? ~set : set;
  return true;
}

}  // namespace route_pattern_detail

using namespace route_pattern_detail;

bool RoutePattern::compile(std::string_view pattern, std::string& err) {
  pieces_.clear();
  size_t at = 0;
  while (at < pattern.size()) {
    const char c = pattern[at];
    if (c == '(') {
      Piece group;
      group.group = true;
      if (pattern.substr(at, 2) != "([") {
        err = "a group that is not one bracket expression";
        return false;
      }
      at += 2;
      if (!readBracket(pattern, at, group.chars, err)) return false;
      if (pattern.substr(at, 2) != "+)") {
        err = "a group that is not one bracket expression repeated";
        return false;
      }
      at += 2;
      pieces_.push_back(std::move(group));
      continue;
    }
    if (c == '\\') {
      if (at + 1 >= pattern.size() || kSpecial.find(pattern[at + 1]) == std::string_view::npos) {
        err = "an escape that is not a special character";
        return false;
      }
      ++at;
    } else if (kSpecial.find(c) != std::string_view::npos) {
      err = std::string("the operator '") + c + "'";
      return false;
    }
    if (pieces_.empty() || pieces_.back().group) pieces_.emplace_back();
    pieces_.back().literal += pattern[at++];
  }
  // A group's run ends where the text after it begins.
  for (size_t i = 0; i + 1 < pieces_.size(); ++i) {
    if (pieces_[i].group &&
        (pieces_[i + 1].group || pieces_[i].chars.test(static_cast<unsigned char>(pieces_[i + 1].literal[0])))) {
      err = "a group followed by what it could also take";
      return false;
    }
  }
  return true;
}

bool RoutePattern::match(std::string_view path, std::vector<std::string>& matches) const {
  std::vector<std::string> found;
  size_t at = 0;
  for (const Piece& piece : pieces_) {
    if (!piece.group) {
      if (path.substr(at, piece.literal.size()) != piece.literal) return false;
      at += piece.literal.size();
      continue;
    }
    const size_t begin = at;
    while (at < path.size() && piece.chars.test(static_cast<unsigned char>(path[at]))) ++at;
    if (at == begin) return false;
    found.emplace_back(path.substr(begin, at - begin));
  }
  if (at != path.size()) return false;
  matches.clear();
  matches.emplace_back(path);
  for (auto& group : found) matches.push_back(std::move(group));
  return true;
}

}  // namespace corvanta::service
