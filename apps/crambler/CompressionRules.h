#pragma once

#include <optional>
#include <string>

#include "FileExamination.h"

// Why the helper would leave a file alone, before trying to compress it;
// shared by compress and estimate so that both skip the same files.
class CompressionRules {
public:
    static constexpr uint64_t kSmallestCompressedFile = 4096;
    // The reason given for a file whose compressed copy would take as much
    // room as the file, by compress and estimate alike.
    static constexpr const char* kWouldNotFreeSpace = "would not compress enough to free space";

    static std::optional<std::string> reasonToSkip(const FileExamination& file);
};
