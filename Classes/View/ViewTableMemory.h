#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

// The memory the view's node and handle tables live in: a memfd mapped
// shared. The process that keeps a mount holds it, so that when the process
// serving the mount dies, the next one takes the tables up where they stood
// and every node id and file handle the kernel holds still resolves.
//
// Everything in it is plain data at fixed places; the serving process is
// its only writer. A process may die between any two stores, so whatever
// spans several fields is written through the journal in the header.
class ViewTableMemory {
public:
    static constexpr uint64_t kMagic = 0x31564d5442524343ull;  // "CCRBTMV1"

    // What a record of a name in the real tree holds (see ViewNodeTable).
    struct Record {
        uint32_t parent;      // record number of its folder; 0: a free record
        uint32_t nameUnit;    // where its name starts in the names, in units
        uint16_t nameLength;
        uint8_t flags;
        uint8_t reserved;
        uint32_t generation;  // moves on each reuse of the record
        uint32_t device;      // of the real file, encoded
        uint32_t lookups;     // as the kernel counts them (kept at most, never freed then)
        uint64_t shown;       // the inode number programs see
        uint64_t real;        // the real file's inode number last seen
    };
    // An open file or folder of a client.
    struct Handle {
        uint64_t node;
        uint32_t flags;  // the client's open flags
        uint8_t kind;    // 0: free
        uint8_t reserved[3];
    };
    // A change of a record's place (parent and name) in progress.
    struct Journal {
        uint32_t record;
        uint32_t parent;
        uint32_t nameUnit;
        uint16_t nameLength;
        uint8_t valid;
        uint8_t reserved;
    };
    // The kernel's first request of the connection (its INIT), for a
    // process that takes over a connection it did not start.
    struct Connection {
        uint32_t initLength;  // 0 until the first serving process had it
        // What the first serving process answered the INIT, which a process
        // taking over must go on doing (its own answer goes nowhere). Tables
        // of builds before it have 0 here: opens served.
        uint32_t decisions;
        uint8_t init[512];
    };
    static constexpr uint32_t kOpensDeclined = 1;  // and atomic O_TRUNC off
    struct Header {
        uint64_t magic;
        uint64_t recordsUsed;  // records [0, recordsUsed) have been used
        uint64_t nameUnitsUsed;
        uint64_t handlesUsed;
        uint64_t nextFreshInode;
        Journal journal;
        Connection connection;
    };

    static constexpr size_t kNameUnit = 4;
    static constexpr size_t kMaxRecords = size_t(1) << 26;
    static constexpr size_t kMaxNameUnits = size_t(1) << 29;  // 2 GiB of names
    static constexpr size_t kMaxHandles = size_t(1) << 20;

    // A new, empty memory; null when none can be had.
    static std::unique_ptr<ViewTableMemory> create();
    // The memory at fd (handed over by a keeper); null when fd is not one.
    // Takes fd.
    static std::unique_ptr<ViewTableMemory> adopt(int fd);
    ~ViewTableMemory();
    ViewTableMemory(const ViewTableMemory&) = delete;
    ViewTableMemory& operator=(const ViewTableMemory&) = delete;

    int descriptor() const { return fd_; }
    // True when it held tables already (adopted after a serving process died).
    bool wasInUse() const { return header().recordsUsed > 0; }

    Header& header() const { return *reinterpret_cast<Header*>(base_); }
    Record& record(uint32_t number) const { return reinterpret_cast<Record*>(base_ + kRecordsAt)[number]; }
    char* nameAt(uint32_t unit) const { return base_ + kNamesAt + size_t(unit) * kNameUnit; }
    Handle& handle(uint32_t number) const { return reinterpret_cast<Handle*>(base_ + kHandlesAt)[number]; }

private:
    static constexpr size_t kRecordsAt = 4096;
    static constexpr size_t kNamesAt = kRecordsAt + kMaxRecords * sizeof(Record);
    static constexpr size_t kHandlesAt = kNamesAt + kMaxNameUnits * kNameUnit;
    static constexpr size_t kSize = kHandlesAt + kMaxHandles * sizeof(Handle);

    ViewTableMemory(int fd, char* base) : fd_(fd), base_(base) {}
    static std::unique_ptr<ViewTableMemory> map(int fd);

    int fd_;
    char* base_;
};
