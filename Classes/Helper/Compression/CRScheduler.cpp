/*
 * Passes operations to two Qt thread pools that differ only in their thread limit; adding returns
 * without waiting for the operation to run.
 */
#include "CRScheduler.h"

CRScheduler& CRScheduler::sharedScheduler()
{
    // Never deleted, so no pool destructor waits for running operations at process exit.
    static CRScheduler* scheduler = new CRScheduler;
    return *scheduler;
}

CRScheduler::CRScheduler()
{
    analysisQueue_.setMaxThreadCount(2);
    // One thread, first in first out: batches run one after the other.
    compressionQueue_.setMaxThreadCount(1);
}

void CRScheduler::addAnalysisOperation(Operation operation) { analysisQueue_.start(std::move(operation)); }

void CRScheduler::addCompressionOperation(Operation operation) { compressionQueue_.start(std::move(operation)); }

void CRScheduler::waitForAnalysisQueue() { analysisQueue_.waitForDone(); }

void CRScheduler::waitForCompressionQueue() { compressionQueue_.waitForDone(); }
