#pragma once

#include <sys/types.h>

#include <cstddef>

// Owns one open descriptor and closes it when it goes, plus the loops that
// read or write a whole buffer despite short transfers and EINTR.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return fd_; }
    // For calls that hand back a descriptor through an out parameter.
    int* out() { return &fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes the descriptor; answers the errno of close, or 0.
    int reset();

    // false when a write fails or writes nothing (errno tells why).
    static bool writeAll(int fd, const void* data, size_t size);
    // The same at a position, leaving the descriptor's offset alone.
    static bool writeAllAt(int fd, const void* data, size_t size, off_t position);
    // Copies all of from, from its start, to where to's offset stands.
    static bool copyAll(int from, int to);
    // Reads exactly size bytes at position; false on an error or an early end.
    static bool readExactly(int fd, void* buffer, size_t size, off_t position);

private:
    int fd_;
};
