#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "CRError.h"

// A record that finds a file or folder again after it was moved or renamed
// on its volume. The record is a binary property list holding the path when
// it was made ("pathString"), the target's name, its device and inode, its
// birth time where the file system keeps one, and, where the kernel gives
// one, a file handle with its mount id.
//
// Resolution never asks anybody and goes, in order: the recorded path if it
// still has the recorded identity; the file handle, where this process may
// open by handle; a bounded search for the identity in the recorded parent
// folder and then its ancestors on the same volume; the recorded path if
// anything exists there; otherwise nothing.
class ZRAlias {
public:
    using InfoValue = std::variant<std::string, uint64_t, bool>;
    using Info = std::map<std::string, InfoValue>;

    static constexpr const char* kStatusErrorDomain = "NSOSStatusErrorDomain";
    static constexpr int kFileNotFoundStatus = -43;
    static constexpr int kParameterErrorStatus = -50;

    // A record of the item at path (symbolic links followed); nothing, with
    // the file-not-found status in the error slot, when there is no item,
    // and with the parameter-error status when the path is not UTF-8 (a
    // record holds its strings as Unicode).
    static std::unique_ptr<ZRAlias> aliasWithPath(const std::string& path, CRError* error = nullptr);
    // Takes the bytes as they are; empty bytes give an object without a
    // record. Bytes that are no record resolve to nothing.
    static std::unique_ptr<ZRAlias> aliasWithData(const std::vector<uint8_t>& data);
    // Reads an archive written by encodeWithCoder; nothing when it is none.
    static std::unique_ptr<ZRAlias> aliasWithCoder(const std::vector<uint8_t>& archive);

    // The record's bytes; empty when there is no record.
    const std::vector<uint8_t>& alias() const { return alias_; }
    void setAlias(std::vector<uint8_t> record) { alias_ = std::move(record); }
    std::vector<uint8_t> aliasData() const { return alias_; }
    void setAliasData(const std::vector<uint8_t>& data) { alias_ = data; }

    // Where the item is now, or the empty string.
    std::string fullPath() const;

    // What the record holds: "pathString", "targetNameString",
    // "volumeNameString" (the mount point), "nodeID", "parentDirID",
    // "filesystemID" (the device number) and "volumeIsBootVolume".
    // Nothing when there is no readable record.
    std::optional<Info> aliasInfo() const;

    // Equal when both resolve to the same path; one that does not resolve
    // equals nothing.
    bool isEqual(const ZRAlias& other) const;
    size_t hash() const;

    // An archive holding the data form as its single data object.
    std::vector<uint8_t> encodeWithCoder() const;

    // How far the search for a moved item goes: levels below each folder
    // searched, and folders listed in all.
    static constexpr int kSearchDepth = 3;
    static constexpr int kSearchFolderBudget = 2000;

private:
    explicit ZRAlias(std::vector<uint8_t> record) : alias_(std::move(record)) {}
    std::vector<uint8_t> alias_;
};
