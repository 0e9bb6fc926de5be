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
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <atomic>
#include <mutex>

#include "LastFailure.h"

namespace {

enum class Destination { StandardError, SystemLog, File, Nowhere };

std::mutex g_sinkMutex;
SystemLog::Sink g_sink;
Destination g_destination = Destination::StandardError;
int g_file = -1;
std::string g_filePath;  // opened with the first line, so a run that logs nothing leaves no file
std::string g_identity;
std::string g_stampIdentity = "crambler";
uint64_t g_maxFileBytes = 0;  // 0: the file is never rotated
bool g_fileTakesStandardError = false;  // the standard error stream was redirected into the file
bool g_echoToStandardError = false;    // someone reads the standard error stream: lines go there too
std::atomic<int> g_signalLogFd{-1};
std::function<std::string(const std::string&)> g_rewriter;
std::optional<SystemLog::Entry> g_lastFailure;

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
    const bool listening = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return listening;
}

void makeFolders(const std::string& file)
{
    for (size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1)) {
        ::mkdir(file.substr(0, slash).c_str(), 0700);
    }
}

// Caller holds g_sinkMutex.
void closeFile()
{
    g_signalLogFd.store(-1);
    g_fileTakesStandardError = false;
    g_echoToStandardError = false;
    if (g_file >= 0) {
        ::close(g_file);
        g_file = -1;
    }
    g_filePath.clear();
}

// Lines go to this file from now on; it is made with the first one.
bool useFile(const std::string& path)
{
    if (path.empty() || path[0] != '/') {
        return false;
    }
    closeFile();
    g_filePath = path;
    g_destination = Destination::File;
    return true;
}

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

// Caller holds g_sinkMutex. A file past its bound becomes "<file>.1" and a
// new one takes its descriptor number, so that a signal handler writing to
// it meanwhile never meets a closed or reused descriptor.
void rotateIfFull()
{
    struct stat st {};
    if (g_maxFileBytes == 0 || g_file < 0 || ::fstat(g_file, &st) != 0 || uint64_t(st.st_size) < g_maxFileBytes) {
        return;
    }
    const std::string path = g_filePath;
    if (::rename(path.c_str(), (path + ".1").c_str()) != 0) {
        return;
    }
    const int fresh = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fresh < 0) {
        return;  // lines go on into "<file>.1"
    }
    ::dup3(fresh, g_file, O_CLOEXEC);
    ::close(fresh);
    if (g_fileTakesStandardError) {
        ::dup2(g_file, STDERR_FILENO);
    }
}

// Nobody reads a standard error stream that is closed or /dev/null (what
// D-Bus activation hands a service).
bool standardErrorIsDiscarded()
{
    struct stat st {}, null {};
    if (::fstat(STDERR_FILENO, &st) != 0) {
        return true;
    }
    return ::stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
}

std::string stampedLine(const std::string& line)
{
    std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(stamp) + " " + g_stampIdentity + "[" + std::to_string(::getpid()) + "] " + line + "\n";
}

}  // namespace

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

bool SystemLog::sendToRotatedFile(const std::string& identity, const std::string& file, uint64_t maxBytes)
{
    std::lock_guard lock(g_sinkMutex);
    if (!useFile(file) || openedFile() < 0) {
        g_destination = Destination::StandardError;
        return false;
    }
    g_stampIdentity = identity;
    g_maxFileBytes = maxBytes;
    struct stat standardError {}, own {};
    const bool alreadyThere = ::fstat(STDERR_FILENO, &standardError) == 0 && ::fstat(g_file, &own) == 0 &&
                              standardError.st_dev == own.st_dev && standardError.st_ino == own.st_ino;
    g_fileTakesStandardError = alreadyThere || standardErrorIsDiscarded();
    g_echoToStandardError = !g_fileTakesStandardError;
    if (g_fileTakesStandardError) {
        ::dup2(g_file, STDERR_FILENO);
    }
    rotateIfFull();
    g_signalLogFd.store(g_file);
    return true;
}

void SystemLog::sendToStandardError()
{
    std::lock_guard lock(g_sinkMutex);
    closeFile();
    g_maxFileBytes = 0;
    g_stampIdentity = "crambler";
    g_destination = Destination::StandardError;
}

std::string SystemLog::logFile()
{
    std::lock_guard lock(g_sinkMutex);
    return g_destination == Destination::File ? g_filePath : std::string();
}

bool SystemLog::standardErrorIsJournal()
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat st {};
    if (!stream || !*stream || ::fstat(STDERR_FILENO, &st) != 0) {
        return false;
    }
    unsigned long long device = 0, inode = 0;
    return std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 && device == st.st_dev && inode == st.st_ino;
}

std::string SystemLog::userStateFile(const std::string& name)
{
    std::string state;
    if (const char* folder = std::getenv("XDG_STATE_HOME"); folder && *folder == '/') {
        state = folder;
    } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
        state = std::string(home) + "/.local/state";
    } else {
        return {};
    }
    return state + "/crambler/" + name;
}

void SystemLog::setLineRewriter(std::function<std::string(const std::string&)> rewriter)
{
    std::lock_guard lock(g_sinkMutex);
    g_rewriter = std::move(rewriter);
}

std::optional<SystemLog::Entry> SystemLog::lastFailureLine()
{
    std::lock_guard lock(g_sinkMutex);
    return g_lastFailure;
}

void SystemLog::writeFromSignalHandler(const char* text)
{
    char line[512];
    size_t length = 0;
    while (text[length] && length < sizeof line - 1) {
        line[length] = text[length];
        ++length;
    }
    line[length++] = '\n';
    const int file = g_signalLogFd.load();
    if (file >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(file, line, length);
    }
    if (file < 0 || g_echoToStandardError) {
        [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, length);
    }
}

void CRLog(const char* format, ...)
{
    const int savedErrno = errno;
    char text[4096];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    std::string line(text);
    while (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    std::function<std::string(const std::string&)> rewrite;
    {
        std::lock_guard lock(g_sinkMutex);
        rewrite = g_rewriter;
    }
    // Outside the lock: the rewriter may take locks of its own.
    if (rewrite) {
        line = rewrite(line);
    }
    LastFailure::noteLogLine(line);
    {
        std::lock_guard lock(g_sinkMutex);
        if (!line.empty() && (line[0] == '*' || line[0] == '=')) {
            struct timespec now {};
            ::clock_gettime(CLOCK_REALTIME, &now);
            g_lastFailure = SystemLog::Entry{line, double(now.tv_sec) + double(now.tv_nsec) / 1e9};
        }
        if (g_sink) {
            g_sink(line);
        } else {
            switch (g_destination) {
            case Destination::StandardError: std::fputs(stampedLine(line).c_str(), stderr); break;
            case Destination::SystemLog: ::syslog(LOG_NOTICE, "%s", line.c_str()); break;
            case Destination::File: {
                const std::string stamped = stampedLine(line);
                // One write per line: O_APPEND keeps lines of several
                // processes whole.
                // A full file is begun anew before the line: the newest line
                // is always in the file itself.
                rotateIfFull();
                if (const int fd = openedFile(); fd >= 0) {
                    [[maybe_unused]] const ssize_t written = ::write(fd, stamped.data(), stamped.size());
                }
                if (g_echoToStandardError) {
                    std::fputs(stamped.c_str(), stderr);
                }
                break;
            }
            case Destination::Nowhere: break;
            }
        }
    }
    errno = savedErrno;
}
