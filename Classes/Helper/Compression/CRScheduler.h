#pragma once

#include <QThreadPool>

#include <functional>

// The helper's two background queues: analyses, two at a time, and
// compression batches, one at a time in the order they were added.
class CRScheduler {
public:
    using Operation = std::function<void()>;

    static CRScheduler& sharedScheduler();

    CRScheduler();
    CRScheduler(const CRScheduler&) = delete;
    CRScheduler& operator=(const CRScheduler&) = delete;

    void addAnalysisOperation(Operation operation);
    void addCompressionOperation(Operation operation);

    // Blocks until each queue has run everything added so far (tests, quit).
    void waitForAnalysisQueue();
    void waitForCompressionQueue();

    QThreadPool& analysisQueue() { return analysisQueue_; }
    QThreadPool& compressionQueue() { return compressionQueue_; }

private:
    QThreadPool analysisQueue_;
    QThreadPool compressionQueue_;
};
