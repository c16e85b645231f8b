#pragma once
// Implicit transactions. A model change made while an animating transaction is
// open becomes an implicit animation from the presented value to the new one,
// beginning at the transaction's time; a change made under a transaction
// without actions, or with none open, takes effect at once. Transactions nest;
// the innermost decides. Main thread only.

#include "core/anim/timing.h"

namespace veilpane::anim {

class Transaction {
 public:
  // Changes inside animate from `now` over `duration` seconds.
  Transaction(double now, double duration, TimingFunction timing = TimingFunction::standard());
  // Changes inside take effect at once.
  static Transaction withoutActions() { return Transaction(); }
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  static const Transaction* current();
  bool actionsEnabled() const { return actions_; }
  double time() const { return now_; }
  double duration() const { return duration_; }
  TimingFunction timing() const { return timing_; }

 private:
  Transaction();
  bool actions_ = false;
  double now_ = 0;
  double duration_ = 0;
  TimingFunction timing_ = TimingFunction::linear();
  const Transaction* previous_ = nullptr;
};

}  // namespace veilpane::anim
