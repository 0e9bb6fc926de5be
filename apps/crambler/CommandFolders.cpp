// `crambler folders add|remove PATH...`: tells the helper to watch folders or
// to stop watching them. Every path must be an existing folder; it is sent
// in canonical form. Nothing is sent when one path is refused.

#include <sys/stat.h>

#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "CRMessageNames.h"
#include "CommandRegistry.h"
#include "SettingsMessages.h"
#include "StringAdditions.h"

namespace {

const char* kUsage = "folders add|remove PATH...";

int runFolders(const std::vector<std::string>& arguments)
{
    if (arguments.size() < 2 || (arguments[0] != "add" && arguments[0] != "remove")) {
        std::fprintf(stderr, "usage: crambler %s\n", kUsage);
        return kExitUsage;
    }
    const bool adding = arguments[0] == "add";
    QStringList folders;
    bool refused = false;
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        struct stat st {};
        if (argument.empty() || ::stat(argument.c_str(), &st) != 0) {
            std::fprintf(stderr, "crambler: %s: %s\n", argument.c_str(),
                         argument.empty() ? "empty path" : std::strerror(errno));
            refused = true;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "crambler: %s: not a folder\n", argument.c_str());
            refused = true;
            continue;
        }
        const QString folder = QString::fromStdString(absolutePathFromArgument(argument));
        if (!folders.contains(folder)) {
            folders.append(folder);
        }
    }
    if (refused) {
        std::fprintf(stderr, "crambler: nothing was sent\n");
        return kExitFailure;
    }
    const QVariantMap payload{
        {CRMessageNames::kFoldersToAddKey, adding ? folders : QStringList()},
        {CRMessageNames::kFoldersToRemoveKey, adding ? QStringList() : folders},
    };
    // The helper keeps its folders itself: nothing is saved here.
    return exitStatusOf(sendSettingsMessage(CRMessageNames::kFolders, payload), false);
}

const bool registered = CommandRegistry::add({"folders", kUsage, "tell the helper to watch folders or to stop watching them", runFolders});

}  // namespace
