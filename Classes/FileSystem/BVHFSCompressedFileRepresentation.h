#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BVInputStream.h"
#include "CRError.h"

class BVHFSCompressedFileRepresentation;
class BVFileSwap;

// Told when a file's contents are about to be swapped and when the swap is
// over, whatever its outcome; the compressor records the file for crash
// recovery in between.
class BVHFSCompressedFileRepresentationDelegate {
public:
    virtual ~BVHFSCompressedFileRepresentationDelegate() = default;
    virtual void compressorWillEnterCriticalSectionForFile(BVHFSCompressedFileRepresentation* representation,
                                                          const std::string& path) = 0;
    virtual void compressorDidExitCriticalSectionForFile(BVHFSCompressedFileRepresentation* representation,
                                                        const std::string& path) = 0;

    // A batch of files swapped together (BVCompressionBatch): the whole
    // batch is recorded, durably, before the first of its files is swapped,
    // and the record is let go only once every swap of the batch is on
    // disk. Inside a batch the notices above bracket each swap as before
    // but record nothing of their own. The files are named by path and by
    // the identity examined. Without these the batch runs unrecorded.
    struct BatchFile {
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
    };
    virtual void compressorWillSwapBatch(const std::vector<BatchFile>& files) { (void)files; }
    virtual void compressorDidSwapBatch() {}
};

// The compressed form of one file: the resource-fork image, built aside in a
// temporary file, and the 16-byte "com.apple.decmpfs" header. It then
// installs them on the file in place, or repairs a file whose swap a crash
// cut short.
class BVHFSCompressedFileRepresentation {
public:
    using Delegate = BVHFSCompressedFileRepresentationDelegate;

    // Every point of a save, in order, for tests that stop the process there.
    enum class SaveStep {
        ImageBuilt,
        ReplacementCreated,
        ResourceForkWritten,
        HeaderWritten,
        FlagSet,
        AttributesCopied,
        ReplacementVerified,
        ReplacementSynced,
        DestinationLocked,
        CriticalSectionEntered,
        ContentsExchanged,
        HeaderSetOnDestination,
        FlagSetOnDestination,
        Renamed,
        SwapSynced,
        CriticalSectionExited,
        AttributesReapplied,
        Finished,
        // A batch's steps (BVCompressionBatch), each reached once per batch.
        BatchFlushed,
        BatchRecorded,
        BatchSwapped,
        BatchFoldersSynced,
        BatchReleased,
    };
    static const char* nameOfStep(SaveStep step);
    static void setSaveStepHookForTesting(std::function<void(SaveStep)> hook);
    // Tells the hook that a step was reached (the batch's own steps).
    static void reachStepForTesting(SaveStep step);

    BVHFSCompressedFileRepresentation();
    ~BVHFSCompressedFileRepresentation();
    BVHFSCompressedFileRepresentation(const BVHFSCompressedFileRepresentation&) = delete;
    BVHFSCompressedFileRepresentation& operator=(const BVHFSCompressedFileRepresentation&) = delete;

    // Construction: null on failure.
    static std::unique_ptr<BVHFSCompressedFileRepresentation> createFromData(const std::vector<uint8_t>& data);
    static std::unique_ptr<BVHFSCompressedFileRepresentation> createFromContentsOfFile(const std::string& path,
                                                                                       CRError* error = nullptr);

    // Initialisers of a new object: false on failure, leaving nothing behind.
    bool initWithContentsOfFile(const std::string& path, CRError* error = nullptr, Delegate* delegate = nullptr);
    bool initWithData(const std::vector<uint8_t>& data, CRError* error = nullptr);
    bool initWithInputStream(BVInputStream& stream, int64_t size, CRError* error = nullptr,
                             Delegate* delegate = nullptr);
    bool _doInitWithOpenInputStream(BVInputStream& stream, int64_t size, CRError* error, Delegate* delegate);

    // Compresses a file in place: build, then save onto the same path.
    static bool compressInPlacePath(const std::string& path, CRError* error = nullptr, uint64_t* savedSpace = nullptr,
                                    uint64_t* uncompressedSize = nullptr, Delegate* delegate = nullptr);
    // Attributes (name, value) to install with the compressed file, made
    // from the source's size: written on the replacement before the swap,
    // so the file carries them from its first moment under the name and
    // nothing is applied by path afterwards (the compression signature).
    using Attributes = std::vector<std::pair<std::string, std::vector<uint8_t>>>;
    using AttributesMaker = std::function<Attributes(uint64_t uncompressedSize)>;
    static bool compressInPlacePath(const std::string& path, CRError* error, uint64_t* savedSpace,
                                    uint64_t* uncompressedSize, Delegate* delegate,
                                    const AttributesMaker& installedWithIt);
    void setAttributesToInstall(AttributesMaker maker) { attributesToInstall_ = std::move(maker); }
    // Returns a file whose swap was interrupted to a good state: true when
    // it is plain or completely compressed afterwards.
    static bool recoverInProcessFileAtPath(const std::string& path, uint64_t withExpectedSize);
    // With the identity the file had when it was examined (0, 0: unknown):
    // a file left under its temporary names that is neither that file nor
    // our replacement is another program's, and is kept beside the file.
    static bool recoverInProcessFileAtPath(const std::string& path, uint64_t withExpectedSize, dev_t examinedDevice,
                                           ino_t examinedInode);

    bool saveToHFSCompressedFile(const std::string& destination, CRError* error = nullptr,
                                 uint64_t* savedSpace = nullptr, uint64_t* uncompressedSize = nullptr);

    // The save in two halves, for a batch that makes its replacements
    // durable together. prepareSave() does everything up to a complete,
    // verified replacement (Ready), or ends the save (Failed, or Finished
    // for a new file made at its name). A Ready save is then either ended
    // by abandonSave() or, once its replacement is on disk, committed by
    // commitSave(): the last checks and the swap. folderSyncs, when given,
    // collects the folders the swap changed instead of syncing them; the
    // caller syncs them before it lets the batch's record go.
    enum class Prepared { Failed, Finished, Ready };
    Prepared prepareSave(const std::string& destination, CRError* error = nullptr,
                         uint64_t* uncompressedSize = nullptr);
    // The prepared replacement, for the batch's flush; -1 when none.
    int preparedReplacementDescriptor() const;
    bool commitSave(CRError* error = nullptr, uint64_t* savedSpace = nullptr,
                    std::vector<std::string>* folderSyncs = nullptr);
    void abandonSave();
    // Before initWithContentsOfFile() of an in-place compression: the image
    // is built straight into the resource fork of the replacement, made
    // without a name in the replacement's folder (on the file's own file
    // system), instead of in the temporary folder and copied. Nothing
    // happens where the folder cannot hold a file without a name.
    void buildIntoReplacementFor(const std::string& path);

    static bool simpleCopyFile(const std::string& source, const std::string& toFile);
    bool exchangedataCanBeUsedForFileAtCPath(const char* path) const;
    bool replaceFileAtDestination(const std::string& destination, const std::string& withCompressedFileAt);
    // Exchanges back; false when that failed and the replacement still
    // holds the destination's former contents.
    bool rollbackIfMalformedFile(const char* destination, const char* withTemporaryAt);
    void willEnterCriticalSection();
    void didExitCriticalSection();

    const std::vector<uint8_t>& decmpfsData() const { return decmpfsData_; }
    // The image has no name in the folder: this path reaches it while the
    // representation lives.
    const std::string& compressedDataFileName() const { return compressedDataFileName_; }
    // The identity of the file being swapped, as examined (the destination
    // once it is locked for the swap, else the source the image was built
    // from): what the crash record keeps, to tell the file from others.
    dev_t examinedDevice() const { return destinationInode_ != 0 ? destinationDevice_ : sourceDevice_; }
    ino_t examinedInode() const { return destinationInode_ != 0 ? destinationInode_ : sourceInode_; }
    const std::string& sourcePath() const { return sourcePath_; }
    int64_t sourceSize() const { return sourceSize_; }
    uint64_t numBlocks() const { return numBlocks_; }
    void deleteTemporaryCompressedFile();
    void cleanup();

    // "useSeamlessFileSwitch": whether the swap may exchange contents where
    // the volume can. The helper keeps it in step with its settings.
    static void setUseSeamlessFileSwitch(bool use);
    static bool useSeamlessFileSwitch();

    // The path of a file's resource fork, as the copy of the image names it.
    static std::string resourceForkPathOf(const std::string& path);

private:
    struct PendingSave;
    bool verifyImageOf(int fd) const;
    void endSave(bool success);
    void createReplacementToBuildInto();
    bool copyImageInto(int replacement) const;
    static bool setCompressedFlag(int fd, bool compressed, const std::string& path);

    Delegate* _delegate = nullptr;
    AttributesMaker attributesToInstall_;
    std::string compressedDataFileName_;
    // The image, unnamed while it is built and used.
    int imageFd_ = -1;
    // While a save is inside its swap: the swap, the replacement and the
    // destination's examined descriptor.
    BVFileSwap* swap_ = nullptr;
    int replacementFd_ = -1;
    int destinationFd_ = -1;
    bool replacementNamed_ = true;
    std::vector<uint8_t> decmpfsData_;
    int64_t sourceSize_ = 0;
    uint64_t numBlocks_ = 0;
    std::string sourcePath_;
    struct timespec lastModificationTimeOfPath {};
    dev_t sourceDevice_ = 0;
    ino_t sourceInode_ = 0;
    // Checksums of the source's blocks and the length of the last, to prove
    // the finished image decodes to exactly the source.
    std::vector<uint32_t> blockChecksums_;
    // The file locked for the swap, to recognise it once names are swapped.
    dev_t destinationDevice_ = 0;
    ino_t destinationInode_ = 0;
    // Set when a failed roll-back left the former contents only in the
    // replacement file, which must then be kept.
    bool keepReplacement_ = false;
    // A save between prepareSave() and its end.
    std::unique_ptr<PendingSave> pending_;
    // The replacement the image was built into (buildIntoReplacementFor),
    // until a save adopts it.
    std::string buildInto_;
    int builtReplacement_ = -1;
    std::string builtReplacementName_;
};
