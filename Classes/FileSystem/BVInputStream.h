#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

// A source of bytes for the builder: open, read up to a length, close.
// read answers the bytes read, 0 at the end, or -1 with errno set. A read
// fills the whole request unless the end comes first.
class BVInputStream {
public:
    virtual ~BVInputStream() = default;
    virtual bool open() = 0;
    virtual ssize_t read(uint8_t* buffer, size_t maxLength) = 0;
    virtual void close() = 0;
};

// Reads an open descriptor, which the stream then owns.
class BVFileInputStream : public BVInputStream {
public:
    explicit BVFileInputStream(int fd) : fd_(fd) {}
    ~BVFileInputStream() override { close(); }
    bool open() override { return fd_ >= 0; }
    ssize_t read(uint8_t* buffer, size_t maxLength) override;
    void close() override;

private:
    int fd_;
};

// Reads a byte buffer the caller keeps alive.
class BVDataInputStream : public BVInputStream {
public:
    explicit BVDataInputStream(const std::vector<uint8_t>& data) : data_(data) {}
    bool open() override { return true; }
    ssize_t read(uint8_t* buffer, size_t maxLength) override;
    void close() override {}

private:
    const std::vector<uint8_t>& data_;
    size_t position_ = 0;
};
