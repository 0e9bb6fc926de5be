/*
 * Formats log lines and routes each one to a test sink, the standard error stream, syslog or an
 * appended file. CRLog formats the text, passes it through the namer, notes it with LastFailure
 * and then writes it where g_destination points. sendToSystemLog picks that destination, and the
 * file is opened only when a line needs it. All of this state lives in the globals below, shared
 * by the process's threads under g_sinkMutex.
 */
#include "SystemLog.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "LastFailure.h"

namespace {

enum class Destination { StandardError, SystemLog, File, Nowhere };

// Not recursive, and held while the namer and the sink run: neither may call CRLog.
std::mutex g_sinkMutex;
SystemLog::Sink g_sink;
SystemLog::Namer g_namer;
Destination g_destination = Destination::StandardError;
int g_file = -1;
std::string g_filePath;  // opened with the first line, so a run that logs nothing leaves no file
std::string g_identity;

// Whether something accepts datagrams on the system log's socket: syslog()
// itself drops lines silently when nothing does.
bool systemLogListens()
{
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, "/dev/log", sizeof address.sun_path - 1);
    // Connecting a datagram socket sends nothing, but it fails when no datagram socket is bound at
    // the path.
    const bool listening = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return listening;
}

void makeFolders(const std::string& file)
{
    // Starts at 1 to skip the root's slash: "/a/b/c.log" makes "/a", then "/a/b". Results are
    // ignored because a folder that exists also fails; a real failure shows when the file is
    // opened.
    for (size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1)) {
        ::mkdir(file.substr(0, slash).c_str(), 0700);
    }
}

// Caller holds g_sinkMutex.
void closeFile()
{
    if (g_file >= 0) {
        ::close(g_file);
        g_file = -1;
    }
    g_filePath.clear();
}

// Lines go to this file from now on; it is made with the first one.
bool useFile(const std::string& path)
{
    // A refused path leaves the destination and any open file as they were.
    if (path.empty() || path[0] != '/') {
        return false;
    }
    // Must come before the new path is stored, since it clears g_filePath.
    closeFile();
    g_filePath = path;
    g_destination = Destination::File;
    return true;
}

// Caller holds g_sinkMutex. Answers the kept descriptor, or -1 once an open has failed: the path
// is then empty, so later lines are dropped until useFile names a file again.
int openedFile()
{
    if (g_file < 0 && !g_filePath.empty()) {
        makeFolders(g_filePath);
        g_file = ::open(g_filePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (g_file < 0) {
            g_filePath.clear();  // tried once
        }
    }
    return g_file;
}

std::string stampedLine(const std::string& line)
{
    std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(stamp) + " crambler[" + std::to_string(::getpid()) + "] " + line + "\n";
}

}  // namespace

void SystemLog::setNamer(Namer namer)
{
    std::lock_guard lock(g_sinkMutex);
    g_namer = std::move(namer);
}

void SystemLog::setSinkForTesting(Sink sink)
{
    std::lock_guard lock(g_sinkMutex);
    g_sink = std::move(sink);
}

std::string SystemLog::sendToSystemLog(const std::string& identity, const std::string& fallbackFile)
{
    std::lock_guard lock(g_sinkMutex);
    if (systemLogListens()) {
        closeFile();
        // The assignment may free the text syslog still points to; the lock keeps CRLog out until
        // openlog has the new pointer.
        g_identity = identity;  // openlog keeps the pointer
        ::openlog(g_identity.c_str(), LOG_PID, LOG_USER);
        g_destination = Destination::SystemLog;
        return "system log";
    }
    if (useFile(fallbackFile)) {
        return fallbackFile;
    }
    g_destination = Destination::Nowhere;
    return {};
}

void CRLog(const char* format, ...)
{
    // Callers may log between a failed call and their own look at errno.
    const int savedErrno = errno;
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    // Longer text is cut to 4095 bytes and a NUL.
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::string line(text);
    while (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    // Released before LastFailure is called and taken again to write, so lines of two threads may
    // be noted in one order and written in the other.
    std::unique_lock lock(g_sinkMutex);
    if (g_namer) {
        line = g_namer(line);
    }
    lock.unlock();
    LastFailure::noteLogLine(line);
    {
        std::lock_guard relock(g_sinkMutex);
        if (g_sink) {
            g_sink(line);
        } else {
            switch (g_destination) {
            case Destination::StandardError: std::fputs(stampedLine(line).c_str(), stderr); break;
            // The line goes in as an argument, so a percent sign in it is not read as a format.
            case Destination::SystemLog: ::syslog(LOG_NOTICE, "%s", line.c_str()); break;
            case Destination::File: {
                const std::string stamped = stampedLine(line);
                // One write per line: O_APPEND keeps lines of several
                // processes whole.
                if (const int fd = openedFile(); fd >= 0) {
                    [[maybe_unused]] const ssize_t written = ::write(fd, stamped.data(), stamped.size());
                }
                break;
            }
            case Destination::Nowhere: break;
            }
        }
    }
    errno = savedErrno;
}
