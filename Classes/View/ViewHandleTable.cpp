/*
 * Gives out small numbers for open objects: what a number stands for goes into the table memory,
 * while the object pointers stay in this process. The constructor rebuilds the free list and the
 * live count from that memory, so find may answer true with a null object for a number left there,
 * until adopt gives it one. A slot is in use exactly while its kind is not 0, and mutex_ guards
 * the vectors and the count.
 */
#include "ViewHandleTable.h"

ViewHandleTable::ViewHandleTable(std::shared_ptr<ViewTableMemory> memory) : memory_(std::move(memory))
{
    if (!memory_) {
        return;
    }
    ViewTableMemory::Header& header = memory_->header();
    if (header.handlesUsed == 0) {
        header.handlesUsed = 1;  // handle 0 is none
    }
    objects_.assign(header.handlesUsed, nullptr);
    // With handlesUsed 4 and kinds 1, 0, 2 in slots 1 to 3, slot 2 goes on the free list and live_
    // becomes 2.
    for (uint32_t number = 1; number < header.handlesUsed; ++number) {
        if (memory_->handle(number).kind == 0) {
            free_.push_back(number);
        } else {
            ++live_;
        }
    }
}

uint64_t ViewHandleTable::add(Kind kind, uint64_t node, int flags, void* object)
{
    std::lock_guard lock(mutex_);
    if (!memory_) {
        return 0;
    }
    uint32_t number = 0;
    if (!free_.empty()) {
        number = free_.back();
        free_.pop_back();
    } else if (memory_->header().handlesUsed < ViewTableMemory::kMaxHandles) {
        number = uint32_t(memory_->header().handlesUsed++);
        objects_.push_back(nullptr);
    } else {
        return 0;
    }
    ViewTableMemory::Handle& handle = memory_->handle(number);
    handle.node = node;
    handle.flags = uint32_t(flags);
    // Last: a process that dies before this leaves the handle free.
    __atomic_store_n(&handle.kind, uint8_t(kind), __ATOMIC_RELEASE);
    objects_[number] = object;
    ++live_;
    return number;
}

bool ViewHandleTable::find(uint64_t handle, Kind kind, void*& object, uint64_t& node, int& flags) const
{
    std::lock_guard lock(mutex_);
    if (!memory_ || handle == 0 || handle >= objects_.size() || memory_->handle(uint32_t(handle)).kind != uint8_t(kind)) {
        return false;
    }
    const ViewTableMemory::Handle& held = memory_->handle(uint32_t(handle));
    object = objects_[handle];
    node = held.node;
    flags = int(held.flags);
    return true;
}

void* ViewHandleTable::adopt(uint64_t handle, void* object)
{
    std::lock_guard lock(mutex_);
    if (handle >= objects_.size()) {
        return nullptr;
    }
    // Two threads may both have found null and opened the file: the first to come here sets its
    // object, and the second is answered that one instead of its own.
    if (!objects_[handle]) {
        objects_[handle] = object;
    }
    return objects_[handle];
}

void* ViewHandleTable::remove(uint64_t handle)
{
    std::lock_guard lock(mutex_);
    if (!memory_ || handle == 0 || handle >= objects_.size() || memory_->handle(uint32_t(handle)).kind == 0) {
        return nullptr;
    }
    __atomic_store_n(&memory_->handle(uint32_t(handle)).kind, uint8_t(0), __ATOMIC_RELEASE);
    void* object = objects_[handle];
    objects_[handle] = nullptr;
    free_.push_back(uint32_t(handle));
    --live_;
    return object;
}

size_t ViewHandleTable::size() const
{
    std::lock_guard lock(mutex_);
    return live_;
}
