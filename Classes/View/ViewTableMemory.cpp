/*
 * Makes or takes over the shared memfd mapping that holds the tables. Both create and adopt go
 * through map, and the object returned owns descriptor and mapping until its destructor releases
 * them.
 */
#include "ViewTableMemory.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(ViewTableMemory::Record) == 40, "records are kept small: one per node the kernel holds");
static_assert(sizeof(ViewTableMemory::Header) <= 4096, "the header fits its page");

std::unique_ptr<ViewTableMemory> ViewTableMemory::create()
{
    const int fd = ::memfd_create("cramblefs-tables", MFD_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    // Sparse: only pages written take memory.
    if (::ftruncate(fd, off_t(kSize)) != 0) {
        ::close(fd);
        return nullptr;
    }
    auto memory = map(fd);
    if (memory) {
        // The rest of a new memfd reads as zero, so recordsUsed starts at 0 and wasInUse answers
        // false.
        memory->header().magic = kMagic;
    }
    return memory;
}

std::unique_ptr<ViewTableMemory> ViewTableMemory::adopt(int fd)
{
    struct stat st {};
    // Touching mapped pages past the end of a shorter file would raise SIGBUS.
    if (::fstat(fd, &st) != 0 || size_t(st.st_size) != kSize) {
        ::close(fd);
        return nullptr;
    }
    auto memory = map(fd);
    // On a mismatch the destructor unmaps and closes fd.
    if (memory && memory->header().magic != kMagic) {
        return nullptr;
    }
    return memory;
}

std::unique_ptr<ViewTableMemory> ViewTableMemory::map(int fd)
{
    void* base = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, fd, 0);
    if (base == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<ViewTableMemory>(new ViewTableMemory(fd, static_cast<char*>(base)));
}

ViewTableMemory::~ViewTableMemory()
{
    ::munmap(base_, kSize);
    ::close(fd_);
}
