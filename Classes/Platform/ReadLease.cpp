#include "ReadLease.h"

#include <fcntl.h>
#include <signal.h>

#include <cerrno>

int ReadLease::breakSignal() { return SIGURG; }

ReadLease::Outcome ReadLease::take(int readOnlyDescriptor)
{
    release();
    error_ = 0;
    // Without F_SETSIG a break would send SIGIO, which ends the process.
    if (::fcntl(readOnlyDescriptor, F_SETSIG, breakSignal()) != 0) {
        error_ = errno;
        return Outcome::Unavailable;
    }
    if (::fcntl(readOnlyDescriptor, F_SETLEASE, F_RDLCK) != 0) {
        error_ = errno;
        // EAGAIN: the file is open for writing somewhere (this process
        // included) or mapped writable.
        return error_ == EAGAIN ? Outcome::WriterPresent : Outcome::Unavailable;
    }
    fd_ = readOnlyDescriptor;
    return Outcome::Held;
}

bool ReadLease::isHeld() const
{
    // While a break is pending the kernel reports the lease it is breaking
    // to: F_UNLCK for a read lease.
    return fd_ >= 0 && ::fcntl(fd_, F_GETLEASE) == F_RDLCK;
}

void ReadLease::release()
{
    if (fd_ >= 0) {
        ::fcntl(fd_, F_SETLEASE, F_UNLCK);
        fd_ = -1;
    }
}
