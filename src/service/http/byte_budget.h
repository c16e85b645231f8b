// The one byte budget of the local API: everything a client can make the
// server hold (read buffers, parsed header fields, request bodies, decoder
// state and windows, answers waiting to be written) is counted against it
// as it grows and given back when it goes. Each connection keeps its first
// `floor` bytes on a floor set aside for every connection the cap admits;
// above that, bytes come from the open pool, and a request that carries the
// API key draws on a reserve that others never touch (then on the open
// pool), so clients without the key cannot starve the desktop application.
// A body whose size is known may be promised the open bytes it will grow
// into before it is read. A head still arriving cannot yet say whether it
// carries the key: beyond the floor it draws on the open pool like any
// request without the key, and is refused when the bytes held there leave
// none, but it may use bytes promised to bodies and not yet held (a head is
// small and soon gone; clients that only announce large bodies must not shut
// the desktop application's large heads out); once its key is read, what it
// drew moves to the reserve. A body short of its promise because of that
// waits for bytes to come back rather than fail, so admitted bodies still
// always finish.
//
// Threads: the budget is shared by the transport's event threads and guarded
// by its own lock; an account belongs to one connection and is used by the
// thread that owns it (a worker hands every request back before the request
// is destroyed). Tests and the fuzzer use their own instances.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace corvanta::service {

class ByteBudget {
 public:
  ByteBudget(size_t openBytes, size_t reserveBytes) : open_(openBytes), reserve_(reserveBytes) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Bytes drawn from the pools (not counting the floors), and promised.
  size_t drawn() const;
  size_t promised() const;

  // `hook` runs once (on the thread that gives bytes back, not under the
  // budget's lock), the next time bytes go back after wantRelease().
  void onRelease(std::function<void()> hook) { releaseHook_ = std::move(hook); }
  void wantRelease();

 private:
  friend class ByteAccount;
  struct Drawn {
    size_t open = 0;
    size_t reserve = 0;
    size_t promiseUsed = 0;
  };
  // Takes `need` bytes: with the key from the reserve first; then from the
  // open pool (the caller's promise first, then what nobody was promised;
  // for a head still arriving, whatever is not held). False, and nothing
  // taken, when short (unless `anyway`: then what is short is the caller's
  // to book).
  bool draw(size_t need, size_t promise, bool keyed, bool anyway, bool head, Drawn& drawn);
  void giveBack(size_t open, size_t reserve);
  // Moves up to `bytes` drawn from the open pool to the reserve: how many.
  size_t toReserve(size_t bytes);
  bool promise(size_t bytes);
  void forget(size_t promised);
  void released();

  mutable std::mutex mutex_;
  size_t open_;
  size_t reserve_;
  size_t openUsed_ = 0;
  size_t reserveUsed_ = 0;
  size_t promised_ = 0;
  bool releaseWanted_ = false;
  std::function<void()> releaseHook_;  // set before use, then only read
};

// What one connection holds. Without a budget it only counts (tests, and
// requests built outside a connection).
class ByteAccount {
 public:
  explicit ByteAccount(ByteBudget* budget = nullptr, size_t floor = 0) : budget_(budget), floor_(floor) {}
  ~ByteAccount();
  ByteAccount(const ByteAccount&) = delete;
  ByteAccount& operator=(const ByteAccount&) = delete;

  // Takes `bytes` more (out of its promise first, else out of what nobody
  // was promised); false, and nothing taken, when the budget cannot cover
  // them.
  bool grow(size_t bytes);
  // Takes `bytes` more even when the budget cannot cover them (memory a
  // library has already allocated); overdrawn() then says so.
  void growAnyway(size_t bytes);
  // A request's head begins: until headDone(), what the account grows by
  // beyond its floor may use open bytes promised to bodies and not yet held;
  // with the key it is never refused (drawn from the pools as far as they
  // go, the rest held beyond them: the desktop application's head, at most
  // the head limit).
  void headArriving() { headArriving_ = true; }
  void headDone() { headArriving_ = false; }
  void shrink(size_t bytes);
  bool overdrawn() const { return overdraft_ > 0; }
  size_t held() const { return held_; }
  // What it holds above its floor, out of the pools.
  size_t drawn() const { return fromOpen_ + fromReserve_; }

  // Whether the request being read carries the API key (it then draws on
  // the reserve first, and what it drew from the open pool moves there).
  void setKeyed(bool keyed);
  bool keyed() const { return keyed_; }

  // Sets aside `bytes` of the open pool for this account's coming growth;
  // false when the pool, less what it has promised others, cannot.
  bool promise(size_t bytes);
  // What is left of its promise.
  size_t promised() const { return promise_; }
  // Gives back what is left of its promise.
  void forgetPromise();

  // Header and trailer fields of the request being read, live at once; past
  // the cap the allocator refuses another (FieldLimitExceeded).
  void setFieldCap(size_t cap) { fieldCap_ = cap; }
  void fieldAdded();
  void fieldRemoved() { --fields_; }

 private:
  bool draw(size_t bytes, bool anyway);
  void giveBack(size_t bytes);

  ByteBudget* budget_;
  size_t floor_;
  size_t held_ = 0;
  size_t fromOpen_ = 0;
  size_t fromReserve_ = 0;
  size_t overdraft_ = 0;
  size_t beyond_ = 0;  // a keyed head's bytes the pools could not cover
  bool headArriving_ = false;
  bool keyed_ = false;
  size_t promise_ = 0;
  size_t fields_ = 0;
  size_t fieldCap_ = std::numeric_limits<size_t>::max();
};

struct FieldLimitExceeded : std::length_error {
  FieldLimitExceeded() : std::length_error("too many header fields") {}
};

// Bytes taken from an account and given back when this goes (moved along
// with what they pay for).
class ByteCharge {
 public:
  ByteCharge() = default;
  explicit ByteCharge(ByteAccount* account) : account_(account) {}
  // `bytes` the account has already given.
  ByteCharge(ByteAccount* account, size_t bytes) : account_(account), bytes_(bytes) {}
  ByteCharge(ByteCharge&& other) noexcept : account_(other.account_), bytes_(other.bytes_) { other.bytes_ = 0; }
  ByteCharge& operator=(ByteCharge&& other) noexcept {
    if (this != &other) {
      release();
      account_ = other.account_;
      bytes_ = other.bytes_;
      other.bytes_ = 0;
    }
    return *this;
  }
  ~ByteCharge() { release(); }
  size_t bytes() const { return bytes_; }
  // Takes `bytes` more; false, and nothing taken, when the account cannot
  // give them.
  bool take(size_t bytes) {
    if (account_ != nullptr && !account_->grow(bytes)) return false;
    bytes_ += bytes;
    return true;
  }

 private:
  void release() {
    if (account_ != nullptr && bytes_ > 0) account_->shrink(bytes_);
    bytes_ = 0;
  }
  ByteAccount* account_ = nullptr;
  size_t bytes_ = 0;
};

// An allocator that charges its account for every allocation (anyway: the
// library that asks cannot take a refusal), and counts the header fields
// Boost.Beast stores (every allocation of something other than characters).
template <class T>
class ChargedAllocator {
 public:
  using value_type = T;
  // A container moved into another keeps its account.
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  ChargedAllocator() noexcept = default;
  explicit ChargedAllocator(ByteAccount* account) noexcept : account_(account) {}
  template <class U>
  ChargedAllocator(const ChargedAllocator<U>& other) noexcept : account_(other.account()) {}

  T* allocate(size_t n) {
    if (account_ != nullptr) {
      if constexpr (!std::is_same_v<T, char>) account_->fieldAdded();
      account_->growAnyway(n * sizeof(T));
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    ::operator delete(p);
    if (account_ != nullptr) {
      if constexpr (!std::is_same_v<T, char>) account_->fieldRemoved();
      account_->shrink(n * sizeof(T));
    }
  }
  ByteAccount* account() const noexcept { return account_; }

  template <class U>
  bool operator==(const ChargedAllocator<U>& other) const noexcept {
    return account_ == other.account();
  }
  template <class U>
  bool operator!=(const ChargedAllocator<U>& other) const noexcept {
    return account_ != other.account();
  }

 private:
  ByteAccount* account_ = nullptr;
};

}  // namespace corvanta::service
