// Undoes the content codings of a request body (gzip, x-gzip, deflate, br;
// identity is no coding) as its bytes arrive. Built once per request from
// the codings its head lists, at most kMaxCodings of them; the stages run
// one after another in a loop, each with its own small buffer, so nothing
// recurses and nothing larger than the limit is ever held: every stage's
// output counts against the limit, and every byte a stage's library
// allocates (state, window, ring buffer) is charged to the connection's
// account, within kStageMemory per stage.
//
// Threads: one decoder per request, used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/http/byte_budget.h"

namespace corvanta::service {

class BodyDecoder {
 public:
  // More codings than this are refused (415): each one is another stage of
  // work and memory that one request would make the server spend.
  static constexpr size_t kMaxCodings = 2;
  // What one stage's library may allocate: brotli's ring buffer for a body
  // of the limit, and the old one beside it while it grows (1.5 MiB at
  // most, measured). A stream that wants more is refused 413.
  static constexpr size_t kStageMemory = 2u << 20;
  // Each stage's output buffer.
  static constexpr size_t kChunk = 16384;

  enum class Coding { Gzip, Deflate, Brotli };
  enum class Result { Ok, TooLarge, Malformed, OutOfMemory };

  // The codings of a request's Content-Encoding field values (each a list),
  // in the order they were applied. 0, or the status that refuses them: 415
  // for one the server does not know, for more than kMaxCodings, or for a
  // value that is not a list of codings.
  static int parseCodings(const std::vector<std::string_view>& fieldValues, std::vector<Coding>& codings);

  // `account` pays for the stages' memory and the body's growth.
  BodyDecoder(const std::vector<Coding>& codings, size_t limit, ByteAccount& account);
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  // Ok unless building a stage failed (its memory refused).
  Result ready() const { return ready_; }

  // The next bytes of the body as sent; what they decode to is appended to
  // `out` (its growth charged to the account), never past the limit.
  // `used` says how many it took.
  Result feed(std::string_view in, size_t& used, std::string& out, ByteCharge& outCharge);
  // The body has ended: a coded stream cut short is Malformed.
  Result finish() const;

  // Appends `piece` to `out`, growing its capacity (charged to `outCharge`)
  // at most to the limit; the body of a request without coding grows this
  // way too. OutOfMemory: nothing appended.
  static Result append(std::string_view piece, std::string& out, size_t limit, ByteCharge& outCharge);

 private:
  class Stage;
  class InflateStage;
  class BrotliStage;
  struct Memory;

  size_t limit_;
  std::vector<std::unique_ptr<Stage>> stages_;  // the coding applied last first
  std::vector<std::unique_ptr<char[]>> buffers_;

  ByteCharge buffersCharge_;
  Result ready_ = Result::Ok;
};

}  // namespace corvanta::service
