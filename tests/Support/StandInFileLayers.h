#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "HFSFileLayer.h"

// A volume that can exchange two files' contents, each file keeping its
// identity (device and inode), as some volumes can. Bytes and
// every attribute of the layer (fork marker and flags included) change
// places.
class ExchangingFileLayer : public HFSFileLayer {
public:
    bool canExchangeContents(const std::string& path) override;
    int exchangeContents(const std::string& a, const std::string& b) override;

    void setExchangeSupported(bool supported) { exchangeSupported_ = supported; }

private:
    bool exchangeSupported_ = true;
};

// Fails one chosen operation with a chosen errno, optionally only after a
// number of successful calls. Exchange stays unsupported unless enabled.
class FaultyFileLayer : public ExchangingFileLayer {
public:
    enum class Operation {
        Status, GetAttribute, SetAttribute, RemoveAttribute, ListAttributes, SetFlags, OpenResourceFork,
        RemoveResourceFork, OpenDataFork, OpenLocked, Rename, Remove, Sync, Exchange,
        CreateUnnamed, Link, SyncFileSystem, SyncFolder,
    };

    FaultyFileLayer() { setExchangeSupported(false); }

    // Fail the (skip + 1)th call of the operation and every later one; a
    // name filter restricts attribute operations to that attribute.
    void fail(Operation operation, int error, int skip = 0, std::string attributeName = {});
    void clear();
    int callsOf(Operation operation);

    // Runs before each call of the operation (e.g. to crash the process).
    void setHook(Operation operation, std::function<void()> hook);

    // A file system that cannot exchange two names (renameat2 EXCHANGE
    // answers EINVAL), or one without unnamed files (O_TMPFILE).
    void setExchangeNamesSupported(bool supported) { exchangeNamesSupported_ = supported; }
    void setUnnamedFilesSupported(bool supported) { unnamedFilesSupported_ = supported; }

    int status(const std::string& path, Status& out, bool follow) override;
    int getAttribute(const std::string& path, const std::string& name, std::vector<uint8_t>* value,
                     bool follow) override;
    int setAttribute(const std::string& path, const std::string& name, const void* data, size_t size,
                     bool follow) override;
    int removeAttribute(const std::string& path, const std::string& name, bool follow) override;
    int listAttributes(const std::string& path, std::vector<std::string>& names, bool follow) override;
    int setFlags(const std::string& path, uint32_t flags) override;
    int openResourceFork(const std::string& path, int flags, mode_t mode, int& fd) override;
    int removeResourceFork(const std::string& path) override;
    int openDataFork(const std::string& path, int flags, mode_t mode, int& fd) override;
    int openLocked(const std::string& path, int flags, mode_t mode, int& fd) override;
    int renamePath(const std::string& from, const std::string& to) override;
    int exchangePaths(const std::string& a, const std::string& b) override;  // counts as Rename
    int removePath(const std::string& path) override;
    int syncDescriptor(int fd) override;
    int syncFileSystemOf(int fd) override;
    int syncDirectoryOf(const std::string& path) override;
    int exchangeContents(const std::string& a, const std::string& b) override;
    // Descriptor forms count as the operation of the same name.
    int getAttributeOfDescriptor(int fd, const std::string& name, std::vector<uint8_t>* value) override;
    int setAttributeOfDescriptor(int fd, const std::string& name, const void* data, size_t size) override;
    int removeAttributeOfDescriptor(int fd, const std::string& name) override;
    int listAttributesOfDescriptor(int fd, std::vector<std::string>& names) override;
    int listAttributesOfDescriptor(int fd, std::vector<std::string>& names,
                                   std::vector<std::string>& accessNames) override;
    int lockDescriptor(int fd, bool forWriting) override;  // counts as OpenLocked
    int setFlagsOfDescriptor(int fd, uint32_t flags) override;
    int openResourceForkOfDescriptor(int fd, int flags, int& forkFd) override;
    int resourceForkToReadOfDescriptor(int fd, const Status& status, int& forkFd) override;
    int createUnnamedFile(const std::string& folder, mode_t mode, int& fd) override;
    int linkDescriptor(int fd, const std::string& path) override;
    int linkPath(const std::string& from, const std::string& to) override;

private:
    bool exchangeNamesSupported_ = true;
    bool unnamedFilesSupported_ = true;
    struct Fault {
        int error = 0;
        int skip = 0;
        std::string attributeName;
    };
    int check(Operation operation, const std::string& attributeName = {});

    std::mutex mutex_;
    std::map<Operation, Fault> faults_;
    std::map<Operation, int> calls_;
    std::map<Operation, std::function<void()>> hooks_;
};

// Puts a layer in place for the lifetime of the guard.
class ScopedFileLayer {
public:
    explicit ScopedFileLayer(HFSFileLayer& layer) { HFSFileLayer::setCurrent(&layer); }
    ~ScopedFileLayer() { HFSFileLayer::setCurrent(nullptr); }
    ScopedFileLayer(const ScopedFileLayer&) = delete;
    ScopedFileLayer& operator=(const ScopedFileLayer&) = delete;
};
