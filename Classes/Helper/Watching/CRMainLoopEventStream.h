#pragma once

#include <QObject>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CRClock.h"
#include "FileSystemEventStream.h"

class QSocketNotifier;

// A file-system event stream run on the main thread's event loop: the
// kernel's queue is read when it has something, and each gathered batch is
// handed to the callback when its latency is over, timed by the helper's
// clock so that tests step it.
class CRMainLoopEventStream : public QObject {
    Q_OBJECT
public:
    using Callback = std::function<void(const std::vector<FileSystemEvent>& events)>;

    CRMainLoopEventStream(std::vector<std::string> roots, double latency, Callback callback);
    ~CRMainLoopEventStream() override;

    // Opens the stream if need be and delivers from the id on; false when
    // no stream can be had.
    bool start(uint64_t since);
    // Delivers nothing more until started again; the kernel keeps queueing,
    // so a start from the last id delivered loses nothing.
    void stop();
    bool running() const { return running_; }

    FileSystemEventStream& stream() { return stream_; }
    // Reads the kernel's queue now rather than at the next turn of the loop.
    void readNow();

private:
    void arm();
    void deliver();

    FileSystemEventStream stream_;
    Callback callback_;
    std::unique_ptr<QSocketNotifier> notifier_;
    CRClock::TimerId timer_ = 0;
    double timerDue_ = 0;
    bool running_ = false;
};
