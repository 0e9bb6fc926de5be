/*
 * Adds byte counts to two counters chosen per thread, so a thread that has not called setCounters,
 * or passed null, counts nothing.
 */
#include "WorkProgress.h"

namespace {
thread_local std::atomic<uint64_t>* t_sourceBytes = nullptr;
thread_local std::atomic<uint64_t>* t_inflatedBytes = nullptr;
}  // namespace

void WorkProgress::setCounters(std::atomic<uint64_t>* sourceBytes, std::atomic<uint64_t>* inflatedBytes)
{
    // Only the pointer is kept: the counter must outlive its use by this thread.
    t_sourceBytes = sourceBytes;
    t_inflatedBytes = inflatedBytes;
}

void WorkProgress::addSourceBytes(uint64_t count)
{
    if (t_sourceBytes) {
        t_sourceBytes->fetch_add(count, std::memory_order_relaxed);
    }
}

void WorkProgress::addInflatedBytes(uint64_t count)
{
    if (t_inflatedBytes) {
        t_inflatedBytes->fetch_add(count, std::memory_order_relaxed);
    }
}
