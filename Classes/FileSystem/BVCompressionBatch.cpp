#include "BVCompressionBatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "HFSFileLayer.h"
#include "LastFailure.h"
#include "SystemLog.h"

namespace {

using Step = BVHFSCompressedFileRepresentation::SaveStep;

void noteFailure(BVCompressionBatch::File& file)
{
    file.failureError = LastFailure::error();
    file.failureWhat = file.failureError != 0 ? LastFailure::what() : LastFailure::lastLogLine();
}

void fail(BVCompressionBatch::File& file)
{
    noteFailure(file);
    file.representation.reset();
    file.done = true;
    file.success = false;
}

std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Makes every replacement of the list durable; a file whose replacement
// cannot be is failed.
void flush(const std::vector<BVCompressionBatch::File*>& files)
{
    HFSFileLayer& layer = HFSFileLayer::current();
    std::map<dev_t, std::vector<BVCompressionBatch::File*>> byVolume;
    for (BVCompressionBatch::File* file : files) {
        struct stat st {};
        const int fd = file->representation->preparedReplacementDescriptor();
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            file->representation->abandonSave();
            fail(*file);
            continue;
        }
        byVolume[st.st_dev].push_back(file);
    }
    for (auto& [volume, onVolume] : byVolume) {
        (void)volume;
        const int error = layer.syncFileSystemOf(onVolume.front()->representation->preparedReplacementDescriptor());
        if (error == 0) {
            continue;
        }
        // The volume's flush failed (or is not offered): each replacement on
        // its own, and only one that is on disk is swapped.
        CRLog("**** Could not flush the file system of %s at once, errno: %d [%s]; flushing file by file",
              onVolume.front()->path.c_str(), error, std::strerror(error));
        for (BVCompressionBatch::File* file : onVolume) {
            LastFailure::clear();
            if (layer.syncDescriptor(file->representation->preparedReplacementDescriptor()) != 0) {
                CRLog("**** Could not flush compressed copy of %s, aborting", file->path.c_str());
                file->representation->abandonSave();
                fail(*file);
            }
        }
    }
}

}  // namespace

void BVCompressionBatch::prepare(File& file, Delegate* delegate, const AttributesMaker& installedWithIt)
{
    file.done = false;
    file.success = false;
    LastFailure::clear();
    file.representation = std::make_unique<BVHFSCompressedFileRepresentation>();
    BVHFSCompressedFileRepresentation& representation = *file.representation;
    representation.buildIntoReplacementFor(file.path);
    if (!representation.initWithContentsOfFile(file.path, &file.error, delegate)) {
        fail(file);
        return;
    }
    representation.setAttributesToInstall(installedWithIt);
    switch (representation.prepareSave(file.path, &file.error, &file.uncompressedSize)) {
    case BVHFSCompressedFileRepresentation::Prepared::Ready: return;
    case BVHFSCompressedFileRepresentation::Prepared::Finished:
        file.representation.reset();
        file.done = true;
        file.success = true;
        return;
    case BVHFSCompressedFileRepresentation::Prepared::Failed: fail(file); return;
    }
}

void BVCompressionBatch::syncFoldersOnce(const std::vector<std::string>& paths)
{
    HFSFileLayer& layer = HFSFileLayer::current();
    std::map<dev_t, std::set<std::string>> byVolume;
    for (const std::string& path : paths) {
        const std::string folder = folderOf(path);
        struct stat st {};
        byVolume[::stat(folder.c_str(), &st) == 0 ? st.st_dev : 0].insert(folder);
    }
    for (const auto& [volume, folders] : byVolume) {
        // Many folders on one file system (a tree of one file per folder):
        // one more flush of the file system costs less than a sync of each.
        if (volume != 0 && folders.size() > kFolderSyncsBeforeFlush) {
            const int fd = ::open(folders.begin()->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int error = fd < 0 ? errno : layer.syncFileSystemOf(fd);
            if (fd >= 0) {
                ::close(fd);
            }
            if (error == 0) {
                continue;
            }
        }
        for (const std::string& folder : folders) {
            layer.syncDirectoryOf(folder + "/.");
        }
    }
}

void BVCompressionBatch::commit(const std::vector<File*>& files, Delegate* delegate,
                                const std::function<bool()>& stop)
{
    std::vector<File*> ready;
    for (File* file : files) {
        if (!file->done && file->representation) {
            ready.push_back(file);
        } else if (!file->done) {
            fail(*file);
        }
    }
    if (ready.empty()) {
        return;
    }
    flush(ready);
    BVHFSCompressedFileRepresentation::reachStepForTesting(Step::BatchFlushed);
    std::vector<Delegate::BatchFile> record;
    for (File* file : ready) {
        if (!file->done) {
            record.push_back({file->path, file->representation->examinedDevice(),
                              file->representation->examinedInode()});
        }
    }
    if (record.empty()) {
        return;
    }
    if (delegate) {
        delegate->compressorWillSwapBatch(record);
    }
    BVHFSCompressedFileRepresentation::reachStepForTesting(Step::BatchRecorded);
    std::vector<std::string> changed;
    for (File* file : ready) {
        if (file->done) {
            continue;
        }
        if (stop && stop()) {
            file->representation.reset();  // its replacement goes, unused
            file->done = true;
            file->stopped = true;
            continue;
        }
        LastFailure::clear();
        file->success = file->representation->commitSave(&file->error, &file->savedSpace, &changed);
        if (!file->success) {
            noteFailure(*file);
        }
        file->representation.reset();
        file->done = true;
    }
    BVHFSCompressedFileRepresentation::reachStepForTesting(Step::BatchSwapped);
    syncFoldersOnce(changed);
    BVHFSCompressedFileRepresentation::reachStepForTesting(Step::BatchFoldersSynced);
    if (delegate) {
        delegate->compressorDidSwapBatch();
    }
    BVHFSCompressedFileRepresentation::reachStepForTesting(Step::BatchReleased);
}
