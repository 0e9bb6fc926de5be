#include "CRUtil.h"

#include "CRRealFolderMap.h"

#include "CRClock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>

#include "SystemLog.h"

namespace {

std::mutex g_folderMutex;
std::string g_folder;  // empty until found or created

struct DataDirectory {
    std::string path;
    bool shared;  // the temporary folder, where every user may make names
};

DataDirectory userDataDirectory()
{
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
        return {xdg, false};
    }
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        return {std::string(home) + "/.local/share", false};
    }
    const char* tmp = std::getenv("TMPDIR");
    return {tmp && tmp[0] == '/' ? tmp : "/tmp", true};
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Why a folder in the shared temporary folder is not ours alone to use, or
// nothing when it is: another user could have made the name first, to read
// or plant the settings, the history and the watchdog record.
std::optional<std::string> whyNotPrivate(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::string(std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) {
        return std::string("it is a symbolic link");
    }
    if (!S_ISDIR(st.st_mode)) {
        return std::string("it is not a folder");
    }
    if (st.st_uid != ::geteuid()) {
        return "it belongs to user " + std::to_string(st.st_uid);
    }
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return std::string("other users have access to it (mode ") + mode + ")";
    }
    return std::nullopt;
}

// Logged once per reason: callers ask again and again.
bool usableInSharedFolder(const std::string& path)
{
    const auto reason = whyNotPrivate(path);
    if (!reason) {
        return true;
    }
    static std::string lastReported;
    const std::string message = path + ": " + *reason;
    if (message != lastReported) {
        lastReported = message;
        CRLog("Refusing the application-support folder %s: without a home folder it must be a private folder "
              "of this user",
              message.c_str());
    }
    return false;
}

}  // namespace

std::string CRUtil::applicationSupportFolder()
{
    std::lock_guard lock(g_folderMutex);
    if (!g_folder.empty()) {
        return g_folder;
    }
    const auto [base, shared] = userDataDirectory();
    const std::string earlier = base + "/Cramble";
    if (exists(earlier)) {
        if (shared && !usableInSharedFolder(earlier)) {
            return {};
        }
        g_folder = earlier;
        return g_folder;
    }
    const std::string folder = base + "/Crambler";
    if (shared) {
        // Private from the start; a name someone else made is checked below.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
            CRLog("Could not create the application-support folder %s: %s", folder.c_str(), std::strerror(errno));
            return {};
        }
        if (!usableInSharedFolder(folder)) {
            return {};
        }
    } else if (!exists(folder)) {
        // A fresh account may not have ~/.local/share yet: create it too.
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) {
            return {};
        }
        ::chmod(folder.c_str(), 0700);
    }
    g_folder = folder;
    return g_folder;
}

void CRUtil::resetApplicationSupportFolderForTesting()
{
    std::lock_guard lock(g_folderMutex);
    g_folder.clear();
}

std::string CRUtil::pathToExclusionPathsFile()
{
    const std::string folder = applicationSupportFolder();
    return folder.empty() ? std::string() : folder + "/excludedPaths.plist";
}

std::string CRUtil::pathToExclusionExtensionsFile()
{
    const std::string folder = applicationSupportFolder();
    return folder.empty() ? std::string() : folder + "/excludedExtensions.plist";
}

std::string CRUtil::resourcesFolder()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        // bin/crambler is one level below the prefix, lib/crambler/helper/crambler-helper three.
        for (const char* up : {"..", "../../.."}) {
            const std::filesystem::path candidate = program.parent_path() / up / "share/crambler";
            if (std::filesystem::is_directory(candidate, error)) {
                return std::filesystem::weakly_canonical(candidate, error).string();
            }
        }
    }
    return CRAMBLE_SOURCE_RESOURCES;
}

std::string CRUtil::getPrettySize(uint64_t bytes)
{
    char text[64];
    if (bytes <= 1023) {
        std::snprintf(text, sizeof text, "%lld b", static_cast<long long>(bytes));
        return text;
    }
    // Single precision on purpose: 999999999 rounds to 1e9 and shows "1000 MB".
    const float count = static_cast<float>(bytes);
    float quotient;
    const char* unit;
    if (bytes <= 999999) {
        quotient = count / 1000.0f;
        unit = " KB";
    } else if (bytes <= 999999999) {
        quotient = count / 1000000.0f;
        unit = " MB";
    } else {
        quotient = count / 1000000000.0f;
        unit = " GB";
    }
    const double value = quotient;
    const char* format = value < 10.0 ? "%.2f%s" : value < 100.0 ? "%.1f%s" : "%.0f%s";
    std::snprintf(text, sizeof text, format, value, unit);
    return text;
}

double CRUtil::timeIntervalSinceLastModificationOfPath(const char* path)
{
    struct stat st {};
    if (!path || CRRealFolderMap::statusOf(path, st) != 0) {
        return -1.0;
    }
    return timeIntervalSinceTime(S_ISDIR(st.st_mode) ? st.st_mtim.tv_sec : st.st_ctim.tv_sec);
}

double CRUtil::timeIntervalSinceTime(int64_t seconds) {
    // Whole seconds, as the file status gives them.
    return std::floor(CRClock::current().now()) - static_cast<double>(seconds);
}

bool CRUtil::processGroupsInclude(gid_t group)
{
    // The supplementary list need not hold the effective group.
    if (group == ::getegid()) {
        return true;
    }
    const int count = ::getgroups(0, nullptr);
    if (count < 1) {
        return false;
    }
    std::vector<gid_t> groups(static_cast<size_t>(count));
    const int got = ::getgroups(count, groups.data());
    for (int i = 0; i < got; ++i) {
        if (groups[static_cast<size_t>(i)] == group) {
            return true;
        }
    }
    return false;
}
