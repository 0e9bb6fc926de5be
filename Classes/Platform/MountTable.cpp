#include "MountTable.h"

#include <sys/sysmacros.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Mount points escape blanks and backslashes as \ooo.
std::string unescapeMountField(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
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
    return point == "/" || path == point ||
           (path.compare(0, point.size(), point) == 0 && path.size() > point.size() && path[point.size()] == '/');
}

}  // namespace

std::vector<MountEntry> MountTable::read()
{
    std::vector<MountEntry> list;
    std::ifstream in("/proc/self/mountinfo");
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

std::string MountTable::mountPointOf(const std::string& resolvedPath, dev_t device)
{
    std::string best;
    for (const auto& entry : read()) {
        if (entry.device == device && encloses(entry.point, resolvedPath) && entry.point.size() >= best.size()) {
            best = entry.point;
        }
    }
    return best;
}
