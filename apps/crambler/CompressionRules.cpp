#include "CompressionRules.h"

std::optional<std::string> CompressionRules::reasonToSkip(const FileExamination& file)
{
    if (file.isSymbolicLink()) {
        return "is a symbolic link";
    }
    if (!file.isRegular()) {
        return "not a regular file";
    }
    if (file.compressed) {
        return "already compressed";
    }
    if (file.interrupted()) {
        return "compression was interrupted: `crambler expand` repairs it";
    }
    if (file.status.hasResourceFork) {
        return "carries a resource fork";
    }
    if (file.hasDecmpfs) {
        return "carries a \"com.apple.decmpfs\" attribute";
    }
    // The swap renames: the other names would keep the whole old copy, so
    // the disk would hold more while a saving was reported.
    if (file.status.st.st_nlink > 1) {
        return "has " + std::to_string(file.status.st.st_nlink) + " hard links";
    }
    if (uint64_t(file.status.st.st_size) < kSmallestCompressedFile) {
        return "smaller than 4096 bytes";
    }
    // Tried before and did not compress, and unchanged since.
    if (file.marker == FileExamination::Marker::Valid) {
        return "marked uncompressable and unchanged since";
    }
    return std::nullopt;
}
