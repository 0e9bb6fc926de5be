#pragma once

#include <atomic>
#include <cstdint>

// How far the engine has got within one file, for a progress display: a
// thread that wants to know sets its counters, and the engine adds to them
// as it reads a source's bytes or inflates an image's blocks on that
// thread. Another thread may read the counters at any time.
class WorkProgress {
public:
    // Counters for the calling thread (nullptr: not counted).
    static void setCounters(std::atomic<uint64_t>* sourceBytes, std::atomic<uint64_t>* inflatedBytes);

    static void addSourceBytes(uint64_t count);
    static void addInflatedBytes(uint64_t count);
};
