/*
 * Chooses the base folder from the environment and hands out a path only after makePrivateFolder()
 * has accepted it. subfolder() checks the base anew on each call before it makes the folder
 * inside.
 */
#include "RuntimeFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

bool RuntimeFolder::makePrivateFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    struct stat st {};
    // lstat() looks at a link itself, so a link to a good folder is refused. Mode 0750 fails too,
    // as 0750 & 077 is 050.
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

std::string RuntimeFolder::path()
{
    std::string base;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        base = std::string(runtime) + "/crambler";
    } else {
        const char* temporary = std::getenv("TMPDIR");
        base = std::string(temporary && *temporary == '/' ? temporary : "/tmp") + "/crambler-" +
               std::to_string(::geteuid());
    }
    return makePrivateFolder(base) ? base : std::string();
}

std::string RuntimeFolder::subfolder(const std::string& name)
{
    const std::string base = path();
    if (base.empty() || !makePrivateFolder(base + "/" + name)) {
        return {};
    }
    return base + "/" + name;
}
