#include "core/anim/transaction.h"

namespace veilpane::anim {

namespace transaction_detail {
thread_local const Transaction* innermost = nullptr;
}

Transaction::Transaction() : previous_(transaction_detail::innermost) { transaction_detail::innermost = this; }

Transaction::Transaction(double now, double duration, TimingFunction timing)
    : actions_(true), now_(now), duration_(duration), timing_(timing), previous_(transaction_detail::innermost) {
  transaction_detail::innermost = this;
}

Transaction::~Transaction() { transaction_detail::innermost = previous_; }

const Transaction* Transaction::current() { return transaction_detail::innermost; }

}  // namespace veilpane::anim
