#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Works on items 0..count-1 with several threads and hands the results to
// the calling thread in item order, so output stays the same whatever the
// number of workers. A worker never runs more than `window` items ahead of
// the last result handed over, which bounds the results held at once.
//
// Each worker has a slot the calling thread may read while it waits, to
// show progress within the items in flight.
template <typename Result>
class OrderedWorkers {
public:
    static constexpr size_t kIdle = std::numeric_limits<size_t>::max();
    struct Slot {
        std::atomic<size_t> item{kIdle};
        std::atomic<uint64_t> sourceBytes{0};
        std::atomic<uint64_t> inflatedBytes{0};
        std::atomic<uint64_t> expectedBytes{0};  // what the two counters reach when the item is done
    };

    using Work = std::function<Result(size_t item, Slot& slot)>;
    using Deliver = std::function<void(size_t item, Result&& result)>;
    // Called on the calling thread about ten times a second while waiting,
    // and as soon as a worker begins an item; none: the calling thread
    // wakes only for results.
    using Tick = std::function<void(const std::vector<Slot>& slots)>;

    // extraWindow: items the workers may run further ahead, for a caller
    // whose deliver holds results back (a batch) and takes long to hand
    // them over: the workers go on with the next ones meanwhile.
    static void run(size_t count, unsigned workers, const Work& work, const Deliver& deliver, const Tick& tick,
                    size_t extraWindow = 0)
    {
        workers = std::max(1u, std::min<unsigned>(workers, unsigned(std::min<size_t>(count, 4096))));
        const size_t window = size_t(workers) * 8 + extraWindow;
        std::vector<Slot> slots(workers);
        std::vector<std::optional<Result>> results(count);
        std::mutex mutex;
        std::condition_variable resultReady, roomMade;
        size_t next = 0;       // next item to start
        size_t delivered = 0;  // items handed over
        size_t started = 0;    // items begun, so that the caller can show a new one at once

        auto loop = [&](Slot& slot) {
            for (;;) {
                size_t item;
                {
                    std::unique_lock lock(mutex);
                    roomMade.wait(lock, [&] { return next >= count || next < delivered + window; });
                    if (next >= count) {
                        return;
                    }
                    item = next++;
                }
                slot.sourceBytes = 0;
                slot.inflatedBytes = 0;
                slot.expectedBytes = 0;
                slot.item = item;
                if (tick) {
                    {
                        std::lock_guard lock(mutex);
                        ++started;
                    }
                    resultReady.notify_one();
                }
                Result result = work(item, slot);
                slot.item = kIdle;
                std::lock_guard lock(mutex);
                results[item] = std::move(result);
                resultReady.notify_one();
            }
        };

        // The calling thread only hands results over and ticks, so that
        // progress within a long item shows even with one worker.
        std::vector<std::thread> threads;
        for (unsigned k = 0; k < workers; ++k) {
            threads.emplace_back(loop, std::ref(slots[k]));
        }
        while (delivered < count) {
            std::optional<Result> ready;
            {
                std::unique_lock lock(mutex);
                const size_t startedBefore = started;
                resultReady.wait_for(lock, std::chrono::milliseconds(100),
                                     [&] { return results[delivered].has_value() || started != startedBefore; });
                if (results[delivered]) {
                    ready = std::move(results[delivered]);
                    results[delivered].reset();
                }
            }
            if (ready) {
                deliver(delivered, std::move(*ready));
                {
                    std::lock_guard lock(mutex);
                    ++delivered;
                }
                roomMade.notify_all();
            }
            if (tick) {
                tick(slots);
            }
        }
        for (auto& thread : threads) {
            thread.join();
        }
    }
};
