#include "service/http/body_decoder.h"

#include <brotli/decode.h>
#include <sys/mman.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace corvanta::service {

namespace body_decoder_detail {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// RFC 9110 token characters.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool equalsLowerCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != lower[i]) return false;
  }
  return true;
}

// Blocks this large are mapped on their own, so that they go back to the
// system the moment they are freed.
constexpr size_t kMappedFrom = 65536;
constexpr size_t kHeader = alignof(std::max_align_t);

}  // namespace body_decoder_detail

using namespace body_decoder_detail;

// What one stage's library allocates, charged to the account within
// kStageMemory. Each block carries its size in front of it (zlib and brotli
// free without one).
struct BodyDecoder::Memory {
  explicit Memory(ByteAccount& account) : account(account) {}
  ByteAccount& account;
  size_t used = 0;
  bool overCap = false;
  bool refused = false;

  void* allocate(size_t bytes) {
    if (bytes > kStageMemory - used) {
      overCap = true;
      return nullptr;
    }
    const size_t total = bytes + kHeader;
    if (!account.grow(total)) {
      refused = true;
      return nullptr;
    }
    void* raw = nullptr;
    if (total >= kMappedFrom) {
      raw = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (raw == MAP_FAILED) raw = nullptr;
    } else {
      raw = std::malloc(total);
    }
    if (raw == nullptr) {
      account.shrink(total);
      refused = true;
      return nullptr;
    }
    *static_cast<size_t*>(raw) = total;
    used += bytes;
    return static_cast<char*>(raw) + kHeader;
  }

  void release(void* block) {
    if (block == nullptr) return;
    char* raw = static_cast<char*>(block) - kHeader;
    const size_t total = *reinterpret_cast<size_t*>(raw);
    used -= total - kHeader;
    if (total >= kMappedFrom) {
      ::munmap(raw, total);
    } else {
      std::free(raw);
    }
    account.shrink(total);
  }

  Result failure() const { return overCap ? Result::TooLarge : Result::OutOfMemory; }
};

class BodyDecoder::Stage {
 public:
  virtual ~Stage() = default;
  // Runs the decoder once on what `in` holds (advanced past what it used),
  // writing at most `room` bytes to `out`.
  virtual Result step(std::string_view& in, char* out, size_t room, size_t& produced) = 0;
  // It has output left from what it was already given.
  virtual bool pending() const = 0;
  virtual Result finish() const = 0;

 protected:
  Stage(size_t limit, ByteAccount& account) : memory_(account), limit_(limit) {}
  // What this stage yields counts against the limit on its own.
  Result count(size_t produced) {
    produced_ += produced;
    return produced_ > limit_ ? Result::TooLarge : Result::Ok;
  }
  Memory memory_;

 private:
  size_t limit_;
  size_t produced_ = 0;
};

// gzip and deflate (zlib) streams, told apart by their header; gzip members
// may follow one another.
class BodyDecoder::InflateStage final : public Stage {
 public:
  InflateStage(size_t limit, ByteAccount& account) : Stage(limit, account) {
    stream_.opaque = &memory_;
    stream_.zalloc = [](voidpf opaque, uInt items, uInt size) -> voidpf {
      const size_t bytes = static_cast<size_t>(items) * size;
      return static_cast<Memory*>(opaque)->allocate(bytes);
    };
    stream_.zfree = [](voidpf opaque, voidpf block) { static_cast<Memory*>(opaque)->release(block); };
    valid_ = ::inflateInit2(&stream_, 32 + MAX_WBITS) == Z_OK;
  }
  ~InflateStage() override {
    if (valid_) ::inflateEnd(&stream_);
  }
  Result ready() const { return valid_ ? Result::Ok : memory_.failure(); }

  Result step(std::string_view& in, char* out, size_t room, size_t& produced) override {
    produced = 0;
    if (ended_) {
      if (in.empty()) return Result::Ok;
      // Another gzip member (a zlib stream has none: its header fails).
      if (::inflateReset(&stream_) != Z_OK) return Result::Malformed;
      ended_ = false;
    }
    const size_t offered = std::min<size_t>(in.size(), std::numeric_limits<uInt>::max());
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(offered);
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    stream_.avail_out = static_cast<uInt>(room);
    const int ret = ::inflate(&stream_, Z_NO_FLUSH);
    in.remove_prefix(offered - stream_.avail_in);
    produced = room - stream_.avail_out;
    if (offered > stream_.avail_in) seen_ = true;
    if (ret == Z_MEM_ERROR) return memory_.failure();
    if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) return Result::Malformed;
    full_ = stream_.avail_out == 0;
    if (ret == Z_STREAM_END) {
      ended_ = true;
      full_ = false;
    }
    return count(produced);
  }
  bool pending() const override { return full_; }
  Result finish() const override { return seen_ && !ended_ ? Result::Malformed : Result::Ok; }

 private:
  z_stream stream_{};
  bool valid_ = false;
  bool seen_ = false;
  bool ended_ = false;
  bool full_ = false;
};

class BodyDecoder::BrotliStage final : public Stage {
 public:
  BrotliStage(size_t limit, ByteAccount& account)
      : Stage(limit, account),
        state_(::BrotliDecoderCreateInstance(
            [](void* opaque, size_t size) { return static_cast<Memory*>(opaque)->allocate(size); },
            [](void* opaque, void* block) { static_cast<Memory*>(opaque)->release(block); }, &memory_)) {}
  ~BrotliStage() override {
    if (state_ != nullptr) ::BrotliDecoderDestroyInstance(state_);
  }
  Result ready() const { return state_ != nullptr ? Result::Ok : memory_.failure(); }

  Result step(std::string_view& in, char* out, size_t room, size_t& produced) override {
    produced = 0;
    if (ended_) return in.empty() ? Result::Ok : Result::Malformed;  // bytes after the end of the stream
    size_t availableIn = in.size();
    const auto* nextIn = reinterpret_cast<const uint8_t*>(in.data());
    size_t availableOut = room;
    auto* nextOut = reinterpret_cast<uint8_t*>(out);
    const BrotliDecoderResult ret =
        ::BrotliDecoderDecompressStream(state_, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
    if (availableIn < in.size()) seen_ = true;
    in.remove_prefix(in.size() - availableIn);
    produced = room - availableOut;
    if (ret == BROTLI_DECODER_RESULT_ERROR) {
      return memory_.overCap || memory_.refused ? memory_.failure() : Result::Malformed;
    }
    if (ret == BROTLI_DECODER_RESULT_SUCCESS) {
      ended_ = true;
      if (!in.empty()) return Result::Malformed;
    }
    return count(produced);
  }
  bool pending() const override { return !ended_ && ::BrotliDecoderHasMoreOutput(state_); }
  Result finish() const override { return seen_ && !ended_ ? Result::Malformed : Result::Ok; }

 private:
  BrotliDecoderState* state_;
  bool seen_ = false;
  bool ended_ = false;
};

int BodyDecoder::parseCodings(const std::vector<std::string_view>& fieldValues, std::vector<Coding>& codings) {
  size_t listed = 0;
  for (const std::string_view value : fieldValues) {
    size_t at = 0;
    while (at <= value.size()) {
      const size_t comma = std::min(value.find(',', at), value.size());
      std::string_view element = value.substr(at, comma - at);
      at = comma + 1;
      while (!element.empty() && isBlank(element.front())) element.remove_prefix(1);
      while (!element.empty() && isBlank(element.back())) element.remove_suffix(1);
      if (element.empty()) continue;  // a list may hold empty elements
      if (++listed > kMaxCodings) return 415;
      if (!std::all_of(element.begin(), element.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
        return 415;
      }
      if (equalsLowerCase(element, "identity")) continue;
      if (equalsLowerCase(element, "gzip") || equalsLowerCase(element, "x-gzip")) {
        codings.push_back(Coding::Gzip);
      } else if (equalsLowerCase(element, "deflate")) {
        codings.push_back(Coding::Deflate);
      } else if (equalsLowerCase(element, "br")) {
        codings.push_back(Coding::Brotli);
      } else {
        return 415;
      }
    }
  }
  return 0;
}

BodyDecoder::BodyDecoder(const std::vector<Coding>& codings, size_t limit, ByteAccount& account)
    : limit_(limit) {
  // The coding applied last is listed last and undone first.
  for (auto it = codings.rbegin(); it != codings.rend() && ready_ == Result::Ok; ++it) {
    if (*it == Coding::Brotli) {
      auto stage = std::make_unique<BrotliStage>(limit, account);
      ready_ = stage->ready();
      stages_.push_back(std::move(stage));
    } else {
      auto stage = std::make_unique<InflateStage>(limit, account);
      ready_ = stage->ready();
      stages_.push_back(std::move(stage));
    }
  }
  if (ready_ != Result::Ok) return;
  if (!account.grow(stages_.size() * kChunk)) {
    ready_ = Result::OutOfMemory;
    return;
  }
  buffersCharge_ = ByteCharge(&account, stages_.size() * kChunk);
  for (size_t i = 0; i < stages_.size(); ++i) buffers_.push_back(std::make_unique<char[]>(kChunk));
}

BodyDecoder::~BodyDecoder() = default;

BodyDecoder::Result BodyDecoder::append(std::string_view piece, std::string& out, size_t limit,
                                        ByteCharge& outCharge) {
  if (piece.size() > limit - std::min(limit, out.size())) return Result::TooLarge;
  const size_t needed = out.size() + piece.size();
  if (needed > out.capacity()) {
    const size_t grown = std::min(std::max({2 * out.capacity(), needed, size_t{4096}}), limit);
    if (grown > outCharge.bytes() && !outCharge.take(grown - outCharge.bytes())) return Result::OutOfMemory;
    out.reserve(grown);
  }
  out.append(piece);
  return Result::Ok;
}

BodyDecoder::Result BodyDecoder::feed(std::string_view in, size_t& used, std::string& out, ByteCharge& outCharge) {
  used = 0;
  if (ready_ != Result::Ok) return ready_;
  const size_t n = stages_.size();
  if (n == 0) {
    const Result result = append(in, out, limit_, outCharge);
    if (result == Result::Ok) used = in.size();
    return result;
  }
  // waiting[k]: bytes for stage k (the input, or the previous stage's
  // buffer); waiting[n]: the last stage's output for the body.
  std::string_view waiting[kMaxCodings + 1];
  waiting[0] = in;
  Result result = Result::Ok;
  for (;;) {
    bool moved = false;
    // What the last stage made goes into the body first.
    if (!waiting[n].empty()) {
      result = append(waiting[n], out, limit_, outCharge);
      if (result != Result::Ok) break;
      waiting[n] = {};
      moved = true;
    }
    // Then the last stage first, so that a buffer is emptied before it is
    // refilled.
    for (size_t k = n; k-- > 0;) {
      Stage& stage = *stages_[k];
      if (!waiting[k + 1].empty()) continue;
      if (waiting[k].empty() && !stage.pending()) continue;
      char* buffer = buffers_[k].get();
      const size_t before = waiting[k].size();
      size_t produced = 0;
      result = stage.step(waiting[k], buffer, kChunk, produced);
      if (result != Result::Ok) break;
      waiting[k + 1] = std::string_view(buffer, produced);
      moved = moved || produced > 0 || waiting[k].size() != before;
    }
    if (result != Result::Ok || !moved) break;
  }
  used = in.size() - waiting[0].size();
  if (result != Result::Ok) return result;
  for (size_t k = 1; k <= n; ++k) {
    if (!waiting[k].empty()) return Result::Malformed;
  }
  return used == in.size() ? Result::Ok : Result::Malformed;
}

BodyDecoder::Result BodyDecoder::finish() const {
  if (ready_ != Result::Ok) return ready_;
  for (const auto& stage : stages_) {
    const Result result = stage->finish();
    if (result != Result::Ok) return result;
  }
  return Result::Ok;
}

}  // namespace corvanta::service
