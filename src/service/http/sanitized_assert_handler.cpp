// Boost's assertions in the sanitized build, where they are compiled in:
// every one aborts, as assert() would, but one that Boost 1.74's Beast has
// wrong. Its chunked parser asserts that a last chunk is seen again with at
// least 5 bytes, yet "0\r\n" of an empty chunked body followed by a single
// byte more is a valid partial read, and the code after the assertion asks
// for more bytes as it should (corrected in later Beast releases).

#include <boost/assert.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  if (std::strcmp(expr, "n >= 5") == 0 && std::strstr(function, "parse_chunk_header") != nullptr) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost
