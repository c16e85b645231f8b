#include "service/http/byte_budget.h"

#include <algorithm>

namespace corvanta::service {

ByteAccount::~ByteAccount() {
  // Whatever is still drawn or promised goes back with the connection.
  forgetPromise();
  giveBack(fromOpen_ + fromReserve_ + overdraft_);
}

bool ByteAccount::promise(size_t bytes) {
  if (budget_ == nullptr) return true;
  const size_t free = budget_->openFree();
  if (free < budget_->promised_ || free - budget_->promised_ < bytes) return false;
  promise_ += bytes;
  budget_->promised_ += bytes;
  return true;
}

void ByteAccount::forgetPromise() {
  if (budget_ == nullptr || promise_ == 0) return;
  budget_->promised_ -= promise_;
  promise_ = 0;
  budget_->released();  // promised bytes are free for others again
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

// Draws what growing by `bytes` takes above the floor: the open pool first
// (its own promise, then what nobody was promised), then (with the key) the
// reserve; `anyway` books what none covers as an overdraft.
bool ByteAccount::draw(size_t bytes, bool anyway) {
  const size_t drawnBefore = held_ > floor_ ? held_ - floor_ : 0;
  const size_t drawnAfter = held_ + bytes > floor_ ? held_ + bytes - floor_ : 0;
  const size_t need = drawnAfter - drawnBefore;
  if (need == 0 || budget_ == nullptr) return true;
  const size_t free = budget_->openFree();
  const size_t promisedToOthers = budget_->promised_ - promise_;
  const size_t open = std::min(need, free > promisedToOthers ? free - promisedToOthers : 0);
  const size_t reserve = keyed_ ? std::min(need - open, budget_->reserveFree()) : 0;
  if (open + reserve < need && !anyway) return false;
  const size_t kept = std::min(open, promise_);
  promise_ -= kept;
  budget_->promised_ -= kept;
  budget_->openUsed_ += open;
  fromOpen_ += open;
  budget_->reserveUsed_ += reserve;
  fromReserve_ += reserve;
  overdraft_ += need - open - reserve;
  return true;
}

// Gives `bytes` of what was drawn back: the overdraft first, then the
// reserve, then the open pool.
void ByteAccount::giveBack(size_t bytes) {
  const size_t fromOverdraft = std::min(bytes, overdraft_);
  overdraft_ -= fromOverdraft;
  bytes -= fromOverdraft;
  if (budget_ == nullptr) return;
  const size_t reserve = std::min(bytes, fromReserve_);
  fromReserve_ -= reserve;
  budget_->reserveUsed_ -= reserve;
  bytes -= reserve;
  const size_t open = std::min(bytes, fromOpen_);
  fromOpen_ -= open;
  budget_->openUsed_ -= open;
  if (reserve + open > 0) budget_->released();
}

}  // namespace corvanta::service
