// The stop flag of every remote transfer (see transfer_stop.h).
#include "diskimage/remote/transfer_stop.h"

#include <atomic>

namespace diskimage_remote {
namespace {

std::atomic<bool> g_stopped{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from signal handlers");

}  // namespace

void stop_all_transfers() { g_stopped.store(true, std::memory_order_relaxed); }

bool transfers_stopped() { return g_stopped.load(std::memory_order_relaxed); }

}  // namespace diskimage_remote
