/*
 * Turns the kernel's mount list into entries and finds the mount point that holds a path. Both
 * read() and current() end in parse(); current() adds a cache that all threads share under one
 * lock, and mountPointOf() searches the table it returns.
 */
#include "MountTable.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

namespace {

// Mount points escape blanks and backslashes as \ooo.
std::string unescapeMountField(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // An escape needs three characters after the backslash, all of them octal digits: "\040"
        // gives 32, a blank. Anything else is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out.push_back(static_cast<char>(std::strtol(digits.c_str(), nullptr, 8)));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

bool encloses(const std::string& point, const std::string& path)
{
    // The slash check keeps "/home" from enclosing "/homes". The root is a case of its own because
    // its point already ends in the slash.
    return point == "/" || path == point ||
           (path.compare(0, point.size(), point) == 0 && path.size() > point.size() && path[point.size()] == '/');
}

std::vector<MountEntry> parse(std::istream& in);

}  // namespace

std::vector<MountEntry> MountTable::read()
{
    std::ifstream in("/proc/self/mountinfo");
    return parse(in);
}

std::vector<MountEntry> MountTable::current()
{
    static std::mutex mutex;
    static int table = -1;
    static bool loaded = false;
    static std::vector<MountEntry> cached;
    std::lock_guard lock(mutex);
    // The descriptor stays open between calls because the kernel reports a change relative to what
    // this open file has already seen. If it cannot be opened, the caller gets an uncached read
    // and the next call tries again.
    if (table < 0) {
        table = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        if (table < 0) {
            return read();
        }
    }
    bool changed = !loaded;
    if (!changed) {
        pollfd watch{table, POLLPRI, 0};
        changed = ::poll(&watch, 1, 0) != 0;  // a change, or a poll that failed: read again
    }
    if (changed) {
        std::string text;
        char buffer[16384];
        ssize_t length = 0;
        // The previous read left the offset at the end, so without going back to the start a
        // changed table would read as empty.
        bool readWhole = ::lseek(table, 0, SEEK_SET) == 0;
        while (readWhole && (length = ::read(table, buffer, sizeof buffer)) > 0) {
            text.append(buffer, size_t(length));
        }
        if (!readWhole || length < 0) {
            return read();
        }
        std::istringstream in(text);
        cached = parse(in);
        loaded = true;
    }
    return cached;
}

namespace {

std::vector<MountEntry> parse(std::istream& in)
{
    std::vector<MountEntry> list;
    std::string line;
    // Fields: id parent major:minor root mount-point options [optional...] - type source ...
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, numbers, root, point;
        if (!(fields >> id >> parent >> numbers >> root >> point)) {
            continue;
        }
        const size_t colon = numbers.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        MountEntry entry;
        entry.id = std::strtoull(id.c_str(), nullptr, 10);
        // In "8:1" the first conversion stops at the colon and gives major 8; the second starts
        // behind it and gives minor 1.
        entry.device = makedev(std::strtoul(numbers.c_str(), nullptr, 10),
                               std::strtoul(numbers.c_str() + colon + 1, nullptr, 10));
        entry.point = unescapeMountField(point);
        // Optional fields end at a lone "-"; the type comes next.
        std::string field;
        while (fields >> field && field != "-") {
        }
        if (field == "-") {
            fields >> entry.type;
        }
        list.push_back(std::move(entry));
    }
    return list;
}

}  // namespace

std::string MountTable::mountPointOf(const std::string& resolvedPath, dev_t device)
{
    std::string best;
    for (const auto& entry : current()) {
        // With "/" and "/home" both on the device, "/home/a" gives "/home", whichever is listed
        // first.
        if (entry.device == device && encloses(entry.point, resolvedPath) && entry.point.size() >= best.size()) {
            best = entry.point;
        }
    }
    return best;
}
