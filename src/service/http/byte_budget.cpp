#include "service/http/byte_budget.h"

#include <algorithm>

namespace corvanta::service {

size_t ByteBudget::drawn() const {
  std::lock_guard lock(mutex_);
  return openUsed_ + reserveUsed_;
}

size_t ByteBudget::promised() const {
  std::lock_guard lock(mutex_);
  return promised_;
}

void ByteBudget::wantRelease() {
  std::lock_guard lock(mutex_);
  releaseWanted_ = true;
}

bool ByteBudget::draw(size_t need, size_t promise, bool keyed, bool anyway, bool head, Drawn& drawn) {
  std::lock_guard lock(mutex_);
  const size_t free = open_ - openUsed_;
  const size_t promisedToOthers = head ? 0 : promised_ - promise;
  const size_t reserve = keyed ? std::min(need, reserve_ - reserveUsed_) : 0;
  const size_t open = std::min(need - reserve, free > promisedToOthers ? free - promisedToOthers : 0);
  if (open + reserve < need && !anyway) return false;
  drawn.open = open;
  drawn.reserve = reserve;
  drawn.promiseUsed = std::min(open, promise);
  openUsed_ += open;
  reserveUsed_ += reserve;
  promised_ -= drawn.promiseUsed;
  return true;
}

void ByteBudget::giveBack(size_t open, size_t reserve) {
  {
    std::lock_guard lock(mutex_);
    openUsed_ -= open;
    reserveUsed_ -= reserve;
  }
  if (open + reserve > 0) released();
}

size_t ByteBudget::toReserve(size_t bytes) {
  size_t moved = 0;
  {
    std::lock_guard lock(mutex_);
    moved = std::min(bytes, reserve_ - reserveUsed_);
    reserveUsed_ += moved;
    openUsed_ -= moved;
  }
  if (moved > 0) released();  // open bytes are free for others again
  return moved;
}

bool ByteBudget::promise(size_t bytes) {
  std::lock_guard lock(mutex_);
  const size_t free = open_ - openUsed_;
  if (free < promised_ || free - promised_ < bytes) return false;
  promised_ += bytes;
  return true;
}

void ByteBudget::forget(size_t promised) {
  {
    std::lock_guard lock(mutex_);
    promised_ -= promised;
  }
  released();  // promised bytes are free for others again
}

void ByteBudget::released() {
  {
    std::lock_guard lock(mutex_);
    if (!releaseWanted_ || !releaseHook_) return;
    releaseWanted_ = false;
  }
  releaseHook_();
}

ByteAccount::~ByteAccount() {
  // Whatever is still drawn or promised goes back with the connection.
  forgetPromise();
  giveBack(fromOpen_ + fromReserve_ + overdraft_ + beyond_);
}

void ByteAccount::setKeyed(bool keyed) {
  keyed_ = keyed;
  if (!keyed || fromOpen_ == 0 || budget_ == nullptr) return;
  const size_t moved = budget_->toReserve(fromOpen_);
  fromOpen_ -= moved;
  fromReserve_ += moved;
}

bool ByteAccount::promise(size_t bytes) {
  if (budget_ != nullptr && !budget_->promise(bytes)) return false;
  promise_ += bytes;
  return true;
}

void ByteAccount::forgetPromise() {
  if (promise_ == 0) return;
  if (budget_ != nullptr) budget_->forget(promise_);
  promise_ = 0;
}

void ByteAccount::fieldAdded() {
  if (fields_ >= fieldCap_) throw FieldLimitExceeded();
  ++fields_;
}

bool ByteAccount::grow(size_t bytes) {
  if (!draw(bytes, false)) return false;
  held_ += bytes;
  return true;
}

void ByteAccount::growAnyway(size_t bytes) {
  draw(bytes, true);
  held_ += bytes;
}

void ByteAccount::shrink(size_t bytes) {
  bytes = std::min(bytes, held_);
  const size_t drawnBefore = held_ > floor_ ? held_ - floor_ : 0;
  held_ -= bytes;
  const size_t drawnAfter = held_ > floor_ ? held_ - floor_ : 0;
  giveBack(drawnBefore - drawnAfter);
}

// Draws what growing by `bytes` takes above the floor; with `anyway`, what
// the budget cannot cover is booked as an overdraft. A keyed head still
// arriving is never refused: what the pools lack is held beyond them.
bool ByteAccount::draw(size_t bytes, bool anyway) {
  const size_t drawnBefore = held_ > floor_ ? held_ - floor_ : 0;
  const size_t drawnAfter = held_ + bytes > floor_ ? held_ + bytes - floor_ : 0;
  const size_t need = drawnAfter - drawnBefore;
  if (need == 0 || budget_ == nullptr) return true;
  const bool keyedHead = headArriving_ && keyed_;
  ByteBudget::Drawn drawn;
  if (!budget_->draw(need, promise_, keyed_, anyway || keyedHead, headArriving_, drawn)) return false;
  fromOpen_ += drawn.open;
  fromReserve_ += drawn.reserve;
  promise_ -= drawn.promiseUsed;
  (keyedHead ? beyond_ : overdraft_) += need - drawn.open - drawn.reserve;
  return true;
}

// Gives `bytes` of what was drawn back: the overdraft first, then what a
// keyed head held beyond the pools, then the reserve, then the open pool.
void ByteAccount::giveBack(size_t bytes) {
  const size_t fromOverdraft = std::min(bytes, overdraft_);
  overdraft_ -= fromOverdraft;
  bytes -= fromOverdraft;
  const size_t fromBeyond = std::min(bytes, beyond_);
  beyond_ -= fromBeyond;
  bytes -= fromBeyond;
  const size_t reserve = std::min(bytes, fromReserve_);
  fromReserve_ -= reserve;
  bytes -= reserve;
  const size_t open = std::min(bytes, fromOpen_);
  fromOpen_ -= open;
  if (budget_ != nullptr && reserve + open > 0) budget_->giveBack(open, reserve);
}

}  // namespace corvanta::service
