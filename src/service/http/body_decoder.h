// Undoes the content codings of a request body (Content-Encoding: gzip,
// x-gzip, deflate, br, identity, in lists and in any case) as its bytes
// arrive, so that nothing larger than the limit is ever held: every stage's
// output counts against it, the last stage's is the body the routes see.
//
// Threads: one decoder per request, used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::service {

class BodyDecoder {
 public:
  enum class Result { Ok, TooLarge, Malformed };

  explicit BodyDecoder(size_t limit);
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Takes the value of one Content-Encoding field (call once per field, in
  // the order received). False when it names a coding we do not know or is
  // not a list of codings.
  bool addCodings(std::string_view fieldValue);
  // True when some coding has to be undone.
  bool decodes() const { return !stages_.empty(); }

  // The next bytes of the body as sent; what they decode to is appended to
  // `out`, whose capacity grows by at most twice and never past the limit.
  Result feed(std::string_view in, std::string& out);
  // The body has ended: a coded stream cut short is Malformed.
  Result finish() const;

 private:
  class Stage;
  class InflateStage;
  class BrotliStage;

  Result push(size_t index, std::string_view in, std::string& out);
  static Result append(std::string_view piece, std::string& out, size_t limit);

  size_t limit_;
  std::vector<std::string> codings_;            // as listed, lower case, identity left out
  std::vector<std::unique_ptr<Stage>> stages_;  // the last listed coding first
};

}  // namespace corvanta::service
