#pragma once

// A read lease on an open file. The kernel grants it only while no process of
// any user has the file open for writing (or mapped writable), and marks it
// broken the moment one opens the file for writing; that opener then waits
// until the lease is released. So a file that was checked for writers stays
// checked until the lease is given up, even against writers /proc does not
// show us.
//
// The break is announced by a signal whose default action is to ignore it, so
// it never ends the process; the holder asks isHeld() instead.
class ReadLease {
public:
    enum class Outcome {
        Held,
        // Someone has the file open for writing or mapped writable.
        WriterPresent,
        // No lease here: a file system without leases, leases switched off,
        // or a file of another user without the privilege. error() says why.
        Unavailable,
    };

    ReadLease() = default;
    ~ReadLease() { release(); }
    ReadLease(const ReadLease&) = delete;
    ReadLease& operator=(const ReadLease&) = delete;

    // Takes the lease on a read-only descriptor, which the caller keeps open
    // while the lease is held.
    Outcome take(int readOnlyDescriptor);
    // True while the lease is held and no writer has broken it.
    bool isHeld() const;
    // Lets a waiting writer go on. Safe to call more than once.
    void release();
    int error() const { return error_; }

    // The signal a break sends: SIGURG, ignored unless a handler is set.
    static int breakSignal();

private:
    int fd_ = -1;
    int error_ = 0;
};
