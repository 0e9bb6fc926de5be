#pragma once

#include <memory>
#include <string>
#include <vector>

#include "BVHFSCompressedFileRepresentation.h"

class CRFileInProcessWatchdog;

// The crash record of one `crambler compress` run. While a batch of its
// files is being swapped, "inprocess-crambler-<pid>.cr" in the
// application-support folder names every file of the batch (the helper's
// record format), kept locked by the run; it is emptied once the batch's
// swaps are on disk, and removed when the run ends. A run killed inside a
// batch leaves it behind, unlocked: the next run of a file tool repairs the
// files it names (each is plain, compressed, or cut short in its swap) and
// removes it. Without an application-support folder the run is unrecorded.
class RunSwapRecord : public BVHFSCompressedFileRepresentationDelegate {
public:
    RunSwapRecord();
    ~RunSwapRecord() override;
    RunSwapRecord(const RunSwapRecord&) = delete;
    RunSwapRecord& operator=(const RunSwapRecord&) = delete;

    void compressorWillEnterCriticalSectionForFile(BVHFSCompressedFileRepresentation*, const std::string&) override {}
    void compressorDidExitCriticalSectionForFile(BVHFSCompressedFileRepresentation*, const std::string&) override {}
    void compressorWillSwapBatch(const std::vector<BatchFile>& files) override;
    void compressorDidSwapBatch() override;

    // Repairs the files named by the records of runs that ended inside a
    // batch, and removes those records; a live run's record is left alone.
    // Answers how many records were repaired.
    static int repairInterruptedRuns();
    static constexpr const char* kPrefix = "inprocess-crambler-";

private:
    std::string filename_;
    std::unique_ptr<CRFileInProcessWatchdog> watchdog_;
};
