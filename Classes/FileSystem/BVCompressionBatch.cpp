/*
 * Builds compressed replacements file by file, then flushes, records and swaps the prepared ones
 * as a group. A File carries the state between the two phases: while it holds a representation and
 * is not done, it waits for commit; once done, its representation has been released. A failure
 * stays with its own file and the others go on, so each later stage has to skip the files that are
 * already done.
 */
#include "BVCompressionBatch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "BVFileSwap.h"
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
    // Noted before the representation is destroyed, so nothing its destructor does can change what
    // is recorded.
    noteFailure(file);
    file.representation.reset();
    file.done = true;
    file.success = false;
}

// Makes every replacement of the list durable; a file whose replacement
// cannot be is failed.
void flush(const std::vector<BVCompressionBatch::File*>& files)
{
    // Entry k belongs to files[k]; the callback below finds the failed file by that index, so no
    // file may be skipped here.
    std::vector<BVFileSwap::Replacement> replacements;
    replacements.reserve(files.size());
    for (BVCompressionBatch::File* file : files) {
        replacements.push_back({file->representation->preparedReplacementDescriptor(), file->path});
    }
    BVFileSwap::flushReplacements(replacements, [&](size_t k) {
        // Has to come before fail(), which destroys the representation.
        files[k]->representation->abandonSave();
        fail(*files[k]);
    });
}

}  // namespace

void BVCompressionBatch::prepare(File& file, Delegate* delegate, const AttributesMaker& installedWithIt)
{
    file.done = false;
    file.success = false;
    // Keeps noteFailure() from reporting an earlier file's error left on this thread.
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

void BVCompressionBatch::commit(const std::vector<File*>& files, Delegate* delegate,
                                const std::function<bool()>& stop)
{
    std::vector<File*> ready;
    for (File* file : files) {
        if (!file->done && file->representation) {
            ready.push_back(file);
        } else if (!file->done) {
            // Neither done nor holding a representation, so there is nothing to swap; it is failed
            // so that it does not stay undone.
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
        // The flush may have failed some of these: of three ready files with one failed, the
        // record names two, and the swap loop passes over the third.
        if (!file->done) {
            record.push_back({file->path, file->representation->examinedDevice(),
                              file->representation->examinedInode()});
        }
    }
    // Returning here means the delegate is never told of a batch in which nothing can be swapped.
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
        // The loop goes on after a stop, because each remaining file must still be marked done and
        // give up its replacement.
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
    // Synced before the delegate hears that the batch is over, so its record outlasts the folder
    // changes it covers.
    BVFileSwap::syncFoldersOnce(changed);
    BVHFSCompressedFileRepresentation::reachStepForTesting(Step::BatchFoldersSynced);
    if (delegate) {
        delegate->compressorDidSwapBatch();
    }
    BVHFSCompressedFileRepresentation::reachStepForTesting(Step::BatchReleased);
}
