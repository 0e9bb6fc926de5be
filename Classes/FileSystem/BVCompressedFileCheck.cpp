#include "BVCompressedFileCheck.h"

#include "BVHFSCompressedImageReader.h"
#include "HFSFileLayer.h"

int BVCompressedFileCheck::check(int fd, const struct stat& st, Result& out, bool)
{
    out = Result {};
    out.contentSize = uint64_t(st.st_size);
    if (!S_ISREG(st.st_mode)) {
        return 0;
    }
    HFSFileLayer::Status status;
    if (HFSFileLayer::current().statusOfDescriptor(fd, status) != 0) {
        return BVHFSCompressedImageReader::kReadError;
    }
    if (!status.hasResourceFork || (status.flags & HFSFileLayer::kUFCompressed) == 0) {
        return 0;
    }
    const int error = BVHFSCompressedImageReader::statedSizeOf(fd, out.statedSize);
    if (error == BVHFSCompressedImageReader::kReadError) {
        return error;
    }
    if (error != 0 || !out.statedSize) {
        out.kind = Kind::Damaged;
        return 0;
    }
    out.kind = Kind::Compressed;
    out.contentSize = *out.statedSize;
    out.imageLength = st.st_size;
    return 0;
}
