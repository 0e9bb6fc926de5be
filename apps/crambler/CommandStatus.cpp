// `crambler status|pause|resume|start`: what the helper is doing, and
// steering it, over its status interface.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

#include "CommandRegistry.h"
#include "HelperConnection.h"
#include "SizeText.h"
#include "TerminalText.h"

namespace {

std::string text(const QJsonValue& value) { return TerminalText::escaped(value.toString().toStdString()); }

// In the file tools' units, KiB, MiB and GiB.
std::string size(const QJsonValue& value) { return SizeText::human(uint64_t(value.toDouble())); }

int runStatus(const std::vector<std::string>& arguments)
{
    bool json = false;
    for (const auto& argument : arguments) {
        if (argument != "--json") {
            std::fprintf(stderr, "usage: crambler status [--json]\n");
            return kExitUsage;
        }
        json = true;
    }
    std::string error;
    const auto status = helperStatus(&error);
    if (json) {
        // Scripts read this: "running" always, the helper's fields when it runs.
        QJsonObject root = status ? *status : QJsonObject();
        root.insert("running", bool(status));
        if (!status) {
            root.insert("error", QString::fromStdString(error));
        }
        std::fputs(QJsonDocument(root).toJson(QJsonDocument::Indented).constData(), stdout);
        return status ? kExitSuccess : kExitFailure;
    }
    if (!status) {
        // One sentence, whichever way no helper answered.
        const std::string noAnswer = "the helper did not answer";
        if (error == "the helper is not running") {
            std::printf("Helper: not running\n");
        } else if (error.rfind(noAnswer, 0) == 0) {
            std::printf("Helper: not answering%s\n", error.substr(noAnswer.size()).c_str());
        } else {
            std::printf("Helper: unknown: %s\n", error.c_str());
        }
        return kExitFailure;
    }
    const QJsonObject& s = *status;
    std::printf("Helper: running (pid %lld, version %s)%s\n", (long long)s.value("pid").toDouble(),
                text(s.value("version")).c_str(), s.value("active").toBool() ? "" : ", switched off in the settings");
    const QString state = s.value("state").toString();
    if (state == "compressing" && s.value("currentFile").isString()) {
        std::printf("State: compressing %s\n", text(s.value("currentFile")).c_str());
    } else {
        std::printf("State: %s\n", qPrintable(state));
    }
    std::printf("Files waiting: %lld\n", (long long)s.value("filesWaiting").toDouble());
    if (s.value("ignoreSystemLoad").toBool()) {
        std::printf("Load: ignored (crambler config ignoreSystemLoad on)\n");
    } else if (s.value("heldBackByLoad").toBool()) {
        std::printf("Load: held back until the processors and disks are quiet\n");
    }
    std::printf("Total savings: %s\n", size(s.value("totalSavings")).c_str());
    const QJsonArray folders = s.value("folders").toArray();
    std::printf("Folders:%s\n", folders.isEmpty() ? " none" : "");
    for (const auto& item : folders) {
        const QJsonObject folder = item.toObject();
        std::printf("  %s  %lld%% done, %s saved%s\n", text(folder.value("path")).c_str(),
                    (long long)folder.value("progress").toDouble(), size(folder.value("savings")).c_str(),
                    folder.value("watched").toBool() ? "" : " (not watched now)");
    }
    return kExitSuccess;
}

int runMethod(const std::vector<std::string>& arguments, const char* command, const char* method, const char* done)
{
    if (!arguments.empty()) {
        std::fprintf(stderr, "usage: crambler %s\n", command);
        return kExitUsage;
    }
    std::string error;
    if (!callHelper(method, &error)) {
        std::fprintf(stderr, "crambler: %s\n", error.c_str());
        return kExitFailure;
    }
    std::printf("%s\n", done);
    return kExitSuccess;
}

int runPause(const std::vector<std::string>& arguments)
{
    return runMethod(arguments, "pause", "Pause", "The helper is paused.");
}

int runResume(const std::vector<std::string>& arguments)
{
    return runMethod(arguments, "resume", "Resume", "The helper runs again.");
}

int runStart(const std::vector<std::string>& arguments)
{
    if (!arguments.empty()) {
        std::fprintf(stderr, "usage: crambler start\n");
        return kExitUsage;
    }
    std::string error;
    bool started = false;
    if (!ensureHelperRunning(&error, &started)) {
        std::fprintf(stderr, "crambler: %s\n", error.c_str());
        return kExitFailure;
    }
    std::printf("%s\n", started ? "The helper was started." : "The helper was already running.");
    return kExitSuccess;
}

const bool registeredStatus = CommandRegistry::add(
    {"status", "status [--json]", "show what the helper is doing: state, files waiting, folders and savings",
     runStatus});
const bool registeredPause =
    CommandRegistry::add({"pause", "pause", "pause watching and compressing until resumed", runPause});
const bool registeredResume = CommandRegistry::add({"resume", "resume", "resume after a pause", runResume});
const bool registeredStart = CommandRegistry::add({"start", "start", "start the helper unless it runs", runStart});

}  // namespace
