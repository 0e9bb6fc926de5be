#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ViewTableMemory.h"

// The handles the kernel holds for files and folders opened through the
// view. What each handle is (its node and the client's open flags) is kept
// in the ViewTableMemory, so that a process taking over the mount can open
// it again; the open object itself belongs to this process.
class ViewHandleTable {
public:
    enum class Kind : uint8_t { File = 1, Folder = 2 };

    // Takes up the handles a process that died left in memory.
    explicit ViewHandleTable(std::shared_ptr<ViewTableMemory> memory);

    // A new handle for object; 0 when the table is full.
    uint64_t add(Kind kind, uint64_t node, int flags, void* object);
    // This process's object of the handle, or null when it has none yet
    // (opened by a process that died: node and flags say what to open).
    // False for a handle that is not one of kind.
    bool find(uint64_t handle, Kind kind, void*& object, uint64_t& node, int& flags) const;
    // The object opened again for a handle found without one: answers the
    // handle's object, object itself or one another thread set first.
    void* adopt(uint64_t handle, void* object);
    // Ends the handle; its object, for the caller to close.
    void* remove(uint64_t handle);
    // Handles in use (this process's and those left to it).
    size_t size() const;

private:
    std::shared_ptr<ViewTableMemory> memory_;
    mutable std::mutex mutex_;
    std::vector<void*> objects_;  // by handle number
    std::vector<uint32_t> free_;
    size_t live_ = 0;
};
