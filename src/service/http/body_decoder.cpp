#include "service/http/body_decoder.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <functional>

namespace corvanta::service {

namespace body_decoder_detail {

constexpr size_t kOutputChunk = 16384;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// RFC 9110 token characters.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace body_decoder_detail

using namespace body_decoder_detail;

using Emit = std::function<BodyDecoder::Result(std::string_view)>;

class BodyDecoder::Stage {
 public:
  virtual ~Stage() = default;
  virtual Result feed(std::string_view in, const Emit& emit) = 0;
  virtual Result finish() = 0;

 protected:
  // Counts what this stage yields against the limit before passing it on.
  Result yield(const char* data, size_t n, const Emit& emit) {
    if (n == 0) return Result::Ok;
    produced_ += n;
    if (produced_ > limit_) return Result::TooLarge;
    return emit(std::string_view(data, n));
  }
  explicit Stage(size_t limit) : limit_(limit) {}

 private:
  size_t limit_;
  size_t produced_ = 0;
};

// gzip and deflate (zlib) streams, told apart by their header; gzip members
// may follow one another.
class BodyDecoder::InflateStage final : public Stage {
 public:
  explicit InflateStage(size_t limit) : Stage(limit) { valid_ = ::inflateInit2(&stream_, 32 + MAX_WBITS) == Z_OK; }
  ~InflateStage() override {
    if (valid_) ::inflateEnd(&stream_);
  }

  Result feed(std::string_view in, const Emit& emit) override {
    if (!valid_) return Result::Malformed;
    if (in.empty()) return Result::Ok;
    seen_ = true;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    char out[kOutputChunk];
    for (;;) {
      if (ended_) {
        if (stream_.avail_in == 0) return Result::Ok;
        // Another gzip member (a zlib stream has none: its header fails).
        if (::inflateReset(&stream_) != Z_OK) return Result::Malformed;
        ended_ = false;
      }
      stream_.next_out = reinterpret_cast<Bytef*>(out);
      stream_.avail_out = sizeof(out);
      const int ret = ::inflate(&stream_, Z_NO_FLUSH);
      if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) return Result::Malformed;
      const Result passed = yield(out, sizeof(out) - stream_.avail_out, emit);
      if (passed != Result::Ok) return passed;
      if (ret == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      if (stream_.avail_in == 0 && stream_.avail_out != 0) return Result::Ok;
      if (ret == Z_BUF_ERROR && stream_.avail_out != 0) return Result::Malformed;
    }
  }

  Result finish() override { return seen_ && !ended_ ? Result::Malformed : Result::Ok; }

 private:
  z_stream stream_{};
  bool valid_ = false;
  bool seen_ = false;
  bool ended_ = false;
};

class BodyDecoder::BrotliStage final : public Stage {
 public:
  explicit BrotliStage(size_t limit)
      : Stage(limit), state_(::BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliStage() override {
    if (state_ != nullptr) ::BrotliDecoderDestroyInstance(state_);
  }

  Result feed(std::string_view in, const Emit& emit) override {
    if (state_ == nullptr) return Result::Malformed;
    if (in.empty()) return Result::Ok;
    if (ended_) return Result::Malformed;  // bytes after the end of the stream
    seen_ = true;
    size_t availableIn = in.size();
    const auto* nextIn = reinterpret_cast<const uint8_t*>(in.data());
    char out[kOutputChunk];
    for (;;) {
      size_t availableOut = sizeof(out);
      auto* nextOut = reinterpret_cast<uint8_t*>(out);
      const BrotliDecoderResult ret =
          ::BrotliDecoderDecompressStream(state_, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
      if (ret == BROTLI_DECODER_RESULT_ERROR) return Result::Malformed;
      const Result passed = yield(out, sizeof(out) - availableOut, emit);
      if (passed != Result::Ok) return passed;
      if (ret == BROTLI_DECODER_RESULT_SUCCESS) {
        ended_ = true;
        return availableIn == 0 ? Result::Ok : Result::Malformed;
      }
      if (ret == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return Result::Ok;
    }
  }

  Result finish() override { return seen_ && !ended_ ? Result::Malformed : Result::Ok; }

 private:
  BrotliDecoderState* state_;
  bool seen_ = false;
  bool ended_ = false;
};

BodyDecoder::BodyDecoder(size_t limit) : limit_(limit) {}

BodyDecoder::~BodyDecoder() = default;

bool BodyDecoder::addCodings(std::string_view fieldValue) {
  size_t at = 0;
  while (at <= fieldValue.size()) {
    const size_t comma = std::min(fieldValue.find(',', at), fieldValue.size());
    std::string_view element = fieldValue.substr(at, comma - at);
    at = comma + 1;
    while (!element.empty() && isBlank(element.front())) element.remove_prefix(1);
    while (!element.empty() && isBlank(element.back())) element.remove_suffix(1);
    if (element.empty()) continue;  // a list may hold empty elements
    std::string coding;
    for (const char c : element) {
      if (!isTokenChar(static_cast<unsigned char>(c))) return false;
      coding += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    if (coding == "identity") continue;
    if (coding == "x-gzip") coding = "gzip";
    if (coding != "gzip" && coding != "deflate" && coding != "br") return false;
    codings_.push_back(coding);
  }
  // The coding applied last is listed last and undone first.
  stages_.clear();
  for (auto it = codings_.rbegin(); it != codings_.rend(); ++it) {
    if (*it == "br") {
      stages_.push_back(std::make_unique<BrotliStage>(limit_));
    } else {
      stages_.push_back(std::make_unique<InflateStage>(limit_));
    }
  }
  return true;
}

BodyDecoder::Result BodyDecoder::append(std::string_view piece, std::string& out, size_t limit) {
  if (piece.size() > limit - out.size()) return Result::TooLarge;
  const size_t needed = out.size() + piece.size();
  if (needed > out.capacity()) out.reserve(std::min(std::max(2 * out.capacity(), needed), limit));
  out.append(piece);
  return Result::Ok;
}

BodyDecoder::Result BodyDecoder::push(size_t index, std::string_view in, std::string& out) {
  if (index == stages_.size()) return append(in, out, limit_);
  return stages_[index]->feed(in, [&](std::string_view piece) { return push(index + 1, piece, out); });
}

BodyDecoder::Result BodyDecoder::feed(std::string_view in, std::string& out) { return push(0, in, out); }

BodyDecoder::Result BodyDecoder::finish() const {
  for (const auto& stage : stages_) {
    const Result result = stage->finish();
    if (result != Result::Ok) return result;
  }
  return Result::Ok;
}

}  // namespace corvanta::service
