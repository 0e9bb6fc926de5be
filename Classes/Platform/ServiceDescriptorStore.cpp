#include "ServiceDescriptorStore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "ServiceReadiness.h"

namespace {

// Where the manager puts the first descriptor it hands over.
constexpr int kFirstHandedBack = 3;

// The manager refuses names it could not put in LISTEN_FDNAMES.
bool validName(const std::string& name)
{
    if (name.empty() || name.size() > 255) {
        return false;
    }
    for (char c : name) {
        if (c == ':' || c == '\n' || c == '=' || static_cast<unsigned char>(c) < 0x20) {
            return false;
        }
    }
    return true;
}

}  // namespace

int ServiceDescriptorStore::store(const std::string& name, int fd)
{
    if (!validName(name) || fd < 0) {
        return EINVAL;
    }
    return ServiceReadiness::notify("FDSTORE=1\nFDNAME=" + name, &fd, 1);
}

int ServiceDescriptorStore::remove(const std::string& name)
{
    if (!validName(name)) {
        return EINVAL;
    }
    return ServiceReadiness::notify("FDSTOREREMOVE=1\nFDNAME=" + name);
}

std::map<std::string, int> ServiceDescriptorStore::takeHandedBack()
{
    std::map<std::string, int> handed;
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    const char* names = std::getenv("LISTEN_FDNAMES");
    // Meant for this process only: a child of the one started inherits the
    // variables, not the meaning.
    const bool ours = pid && count && std::strtol(pid, nullptr, 10) == long(::getpid());
    const long n = ours ? std::strtol(count, nullptr, 10) : 0;
    std::istringstream nameList(names ? names : "");
    for (long i = 0; i < n && i < 64; ++i) {
        const int fd = kFirstHandedBack + int(i);
        std::string name;
        std::getline(nameList, name, ':');
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            continue;
        }
        if (name.empty() || handed.count(name) != 0) {
            ::close(fd);
        } else {
            handed[name] = fd;
        }
    }
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return handed;
}
