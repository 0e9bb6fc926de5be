#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// What the status tells of each watched folder beyond its history entry:
// how many of its files the last complete walk skipped, by reason, and the
// last error of a file in it. Kept by the folder's own path, in memory (a
// restart walks every folder again); any thread.
class CRFolderFigures {
public:
    static CRFolderFigures& shared();

    // The files a complete walk of the folder skipped, by reason (the
    // eligibility's reason names); replaces what an earlier walk counted.
    void setSkipped(const std::string& folder, std::map<std::string, uint64_t> counts);
    // Empty until a complete walk of the folder ended.
    std::optional<std::map<std::string, uint64_t>> skipped(const std::string& folder) const;

    // The compressed files a complete walk of the folder found (own
    // paths), with what each saves as its size and allocation tell; taken
    // once by the history when the sweep ends.
    void setCompressedFound(const std::string& folder, std::map<std::string, uint64_t> files);
    std::optional<std::map<std::string, uint64_t>> takeCompressedFound(const std::string& folder);

    struct Failure {
        std::string file;     // its own path
        std::string message;  // what went wrong, real paths named by their own
        double time = 0;      // seconds since 1970
    };
    void noteFailure(const std::string& folder, Failure failure);
    std::optional<Failure> lastFailure(const std::string& folder) const;

    void resetForTesting();

private:
    mutable std::mutex lock_;
    std::map<std::string, std::map<std::string, uint64_t>> skipped_;
    std::map<std::string, Failure> failures_;
    std::map<std::string, std::map<std::string, uint64_t>> compressedFound_;
};
