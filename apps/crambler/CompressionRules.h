#pragma once

#include <optional>
#include <string>

#include "FileExamination.h"

// Why the helper would leave a file alone, before trying to compress it;
// shared by compress and estimate so that both skip the same files.
class CompressionRules {
public:
    static constexpr uint64_t kSmallestCompressedFile = 4096;

    static std::optional<std::string> reasonToSkip(const FileExamination& file);
};
