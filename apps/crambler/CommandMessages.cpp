// `crambler messages`: prints every message between the programs as it
// arrives, one line each ("NAME" or "NAME {payload as JSON}"), until
// interrupted.

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

#include "CommandRegistry.h"
#include "DistributedNotificationCenter.h"
#include "SettingsMessages.h"

namespace {

int runMessages(const std::vector<std::string>& arguments)
{
    if (!arguments.empty()) {
        std::fprintf(stderr, "usage: crambler messages\n");
        return kExitUsage;
    }
    ensureSettingsApplication();
    auto& center = DistributedNotificationCenter::defaultCenter();
    center.addObserver(QString(), [](const QString& name, const QVariantMap& userInfo) {
        if (userInfo.isEmpty()) {
            std::printf("%s\n", qPrintable(name));
        } else {
            const QByteArray payload = QJsonDocument(QJsonObject::fromVariantMap(userInfo)).toJson(QJsonDocument::Compact);
            std::printf("%s %s\n", qPrintable(name), payload.constData());
        }
        std::fflush(stdout);
    });
    // The round trip makes sure the bus applies the subscription before we say we listen.
    if (!center.isConnected() || !center.flush()) {
        std::fprintf(stderr, "crambler: cannot listen for messages: %s\n", qPrintable(center.lastErrorText()));
        return kExitFailure;
    }
    std::fprintf(stderr, "Listening for messages (interrupt to stop)\n");
    return QCoreApplication::exec() == 0 ? kExitSuccess : kExitFailure;
}

const bool registered =
    CommandRegistry::add({"messages", "messages", "print every message between the programs as it arrives", runMessages});

}  // namespace
