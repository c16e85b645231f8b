// A route's path pattern, matched against the whole path by our own code.
// The patterns are ECMAScript regular expressions of two plain forms, the
// only ones the route table uses: literal text, and groups of one bracket
// expression repeated ("([^/]+)", "([A-Za-z0-9._\-]+)") each at the end of
// the pattern or before a character the group cannot hold. One pass over
// the path, no backtracking and no recursion, whatever the path holds.
//
// Threads: compiled before the server starts, then only read.
#pragma once

#include <bitset>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::service {

class RoutePattern {
 public:
  // False (with why) for a pattern outside those forms.
  bool compile(std::string_view pattern, std::string& err);
  // Whether the whole path matches; `matches` then holds the path and each
  // group's text.
  bool match(std::string_view path, std::vector<std::string>& matches) const;

 private:
  struct Piece {
    bool group = false;
    std::string literal;     // a literal piece
    std::bitset<256> chars;  // a group: the characters it takes, one or more
  };
  std::vector<Piece> pieces_;
};

}  // namespace corvanta::service
