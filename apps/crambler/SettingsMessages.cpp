#include "SettingsMessages.h"

#include <QCoreApplication>

#include <cstdio>
#include <filesystem>

#include "DistributedNotificationCenter.h"
#include "StringAdditions.h"

void ensureSettingsApplication()
{
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "crambler";
        static char* argv[] = {name, nullptr};
        new QCoreApplication(argc, argv);
    }
}

bool sendSettingsMessage(const char* name, const QVariantMap& userInfo, const std::string& doneAlready)
{
    ensureSettingsApplication();
    auto& center = DistributedNotificationCenter::defaultCenter();
    if (center.postNotification(QString::fromLatin1(name), userInfo) && center.flush()) {
        return true;
    }
    reportUnsent(name, doneAlready);
    return false;
}

void reportUnsent(const char* name, const std::string& doneAlready)
{
    const QString reason = DistributedNotificationCenter::defaultCenter().lastErrorText();
    std::fprintf(stderr, "crambler: cannot send %s: %s\n", name,
                 reason.isEmpty() ? "no D-Bus session bus" : qPrintable(reason));
    if (!doneAlready.empty()) {
        std::fprintf(stderr, "crambler: %s, but the helper was not told; it will see the change when it next starts\n",
                     doneAlready.c_str());
    }
}

std::string absolutePathFromArgument(const std::string& argument)
{
    std::error_code error;
    if (std::filesystem::exists(std::filesystem::symlink_status(argument, error))) {
        const std::string canonical = stringByCanonicalizingPath(argument);
        if (!canonical.empty() && canonical[0] == '/') {
            return canonical;
        }
    }
    std::filesystem::path absolute = std::filesystem::absolute(argument, error);
    return absolute.lexically_normal().string();
}
