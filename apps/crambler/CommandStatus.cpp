// `crambler status|pause|resume|start`: what the helper is doing, and
// steering it, over its status interface.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <ctime>
#include <string>

#include "CommandRegistry.h"
#include "HelperConnection.h"
#include "SizeText.h"
#include "TerminalText.h"

namespace {

// For strings from the helper that go to the terminal: escaped first, and a value that is absent
// or not a string is taken as an empty one.
std::string text(const QJsonValue& value) { return TerminalText::escaped(value.toString().toStdString()); }

// In the file tools' units, KiB, MiB and GiB.
std::string size(const QJsonValue& value) { return SizeText::human(uint64_t(value.toDouble())); }

// JSON numbers arrive as doubles, so a fraction is cut off (99.7 gives 99) and a missing or
// non-numeric value counts as 0.
long long count(const QJsonValue& value) { return (long long)value.toDouble(); }

std::string files(long long n) { return std::to_string(n) + (n == 1 ? " file" : " files"); }

// The helper's state, with why it waits when it does.
std::string stateLine(const QJsonObject& s)
{
    const std::string state = s.value("state").toString().toStdString();
    const std::string why = s.value("waitingFor").isString() ? text(s.value("waitingFor")) : std::string();
    // Without a file name this case is passed over, and the last line gives plain "compressing",
    // or "compressing: " and the reason.
    if (state == "compressing" && s.value("currentFile").isString()) {
        return "compressing " + text(s.value("currentFile"));
    }
    if (state == "paused") {
        // "paused by you" already says that it is paused and stands alone; another reason, say
        // "low battery", becomes "paused, low battery".
        return why.empty() ? state : why == "paused by you" ? why : "paused, " + why;
    }
    return why.empty() ? state : state + ": " + why;
}

std::string timeOf(double seconds)
{
    // Whole seconds since the epoch, shown in the user's own time zone; a missing time arrives
    // here as 0 and prints as the epoch itself.
    const std::time_t when = std::time_t(seconds);
    std::tm local {};
    ::localtime_r(&when, &local);
    // The format fills 19 characters and the terminator for a four-digit year, so 32 leaves room.
    // strftime leaves the buffer unspecified when the text does not fit, so a longer format needs
    // a larger one.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return stamp;
}

// Shared by the helper's own last error and that of each folder, so both read alike: the local
// time, a space, then the message.
std::string failureLine(const QJsonObject& failure)
{
    return timeOf(failure.value("time").toDouble()) + " " + text(failure.value("message"));
}

// One block per folder, one line per figure, so that more figures fit in.
void printFolder(const QJsonObject& folder)
{
    std::printf("  %s%s\n", text(folder.value("path")).c_str(),
                folder.value("watched").toBool() ? "" : " (not watched now)");
    std::printf("    Compressed: %s, %s saved\n", files(count(folder.value("filesCompressed"))).c_str(),
                size(folder.value("savings")).c_str());
    std::printf("    Waiting: %s\n", files(count(folder.value("filesWaiting"))).c_str());
    // The presence of the object, not its contents, tells that skipped files were counted: an
    // empty one still prints the figure, while a missing one prints the line about the first scan.
    if (folder.value("skipped").isObject()) {
        std::string reasons;
        const QJsonObject skipped = folder.value("skipped").toObject();
        // Joins the reasons in the object's key order: {"empty": 2, "too small": 1} gives "2
        // empty, 1 too small". The keys come from the helper too, so they are escaped like its
        // values.
        for (auto reason = skipped.begin(); reason != skipped.end(); ++reason) {
            reasons += (reasons.empty() ? "" : ", ") + std::to_string(count(reason.value())) + " " +
                       TerminalText::escaped(reason.key().toStdString());
        }
        // The total is the helper's own figure, not the sum of the reasons; the brackets are left
        // out when there are no reasons.
        std::printf("    Skipped: %s%s\n", files(count(folder.value("filesSkipped"))).c_str(),
                    reasons.empty() ? "" : (" (" + reasons + ")").c_str());
    } else {
        std::printf("    Skipped: not counted yet (the first full scan is under way)\n");
    }
    std::printf("    Scan: %lld %% done\n", count(folder.value("progress")));
    if (folder.value("lastError").isObject()) {
        const QJsonObject failure = folder.value("lastError").toObject();
        std::printf("    Last error: %s\n", failureLine(failure).c_str());
    }
}

int runStatus(const std::vector<std::string>& arguments)
{
    bool json = false;
    // All arguments are checked before the helper is asked, so a wrong one costs no call; giving
    // --json twice is the same as once.
    for (const auto& argument : arguments) {
        if (argument != "--json") {
            std::fprintf(stderr, "usage: crambler status [--json]\n");
            return kExitUsage;
        }
        json = true;
    }
    std::string error;
    const auto status = helperStatus(&error);
    // Handled before the text output so that a script gets a JSON object even when no helper
    // answers; the exit status is still kExitFailure then.
    if (json) {
        // Scripts read this: "running" always, the helper's fields when it runs.
        QJsonObject root = status ? *status : QJsonObject();
        // Set after copying the helper's fields, because insert replaces a field of the same name:
        // "running" tells whether an answer came, whatever the helper sent.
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
        // The cases are told apart by the wording of the error, so these two strings must stay in
        // step with what helperStatus writes; a changed wording would fall through to "unknown".
        if (error == "the helper is not running") {
            std::printf("Helper: not running\n");
        } else if (error.rfind(noAnswer, 0) == 0) {
            // A search allowed to match only at position 0 tests for the prefix, and the rest is
            // kept with its leading space: "the helper did not answer in time" prints as "Helper:
            // not answering in time".
            std::printf("Helper: not answering%s\n", error.substr(noAnswer.size()).c_str());
        } else {
            std::printf("Helper: unknown: %s\n", error.c_str());
        }
        return kExitFailure;
    }
    // Valid only past the check above, since an empty optional must not be dereferenced.
    const QJsonObject& s = *status;
    std::printf("Helper: running (pid %lld, version %s)%s\n", (long long)s.value("pid").toDouble(),
                text(s.value("version")).c_str(), s.value("active").toBool() ? "" : ", switched off in the settings");
    std::printf("State: %s\n", stateLine(s).c_str());
    std::printf("Files waiting: %lld\n", count(s.value("filesWaiting")));
    if (s.value("ignoreSystemLoad").toBool()) {
        std::printf("Load: ignored (crambler config ignoreSystemLoad on)\n");
    }
    std::printf("Total savings: %s\n", size(s.value("totalSavings")).c_str());
    if (s.value("lastError").isObject()) {
        std::printf("Last error: %s\n", failureLine(s.value("lastError").toObject()).c_str());
    }
    if (s.value("log").isString()) {
        std::printf("Log: %s (`crambler log`)\n", text(s.value("log")).c_str());
    }
    const QJsonArray folders = s.value("folders").toArray();
    std::printf("Folders:%s\n", folders.isEmpty() ? " none" : "");
    for (const auto& item : folders) {
        printFolder(item.toObject());
    }
    // Folders no longer watched whose files are being brought back.
    for (const auto& item : s.value("expanding").toArray()) {
        const QJsonObject folder = item.toObject();
        const auto total = (long long)folder.value("filesTotal").toDouble();
        // A total of 0, or none given, means there is no progress to show yet, so the folder is
        // listed as waiting instead of "0 of 0 files".
        if (total > 0) {
            std::printf("Expanding: %s  %lld of %lld files\n", text(folder.value("path")).c_str(),
                        (long long)folder.value("filesDone").toDouble(), total);
        } else {
            std::printf("Expanding: %s  waiting\n", text(folder.value("path")).c_str());
        }
    }
    return kExitSuccess;
}

// The common body of pause and resume: command appears only in the usage line, method is the name
// passed to the helper, and done is printed only once callHelper has reported success.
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
    // Both a fresh start and a helper that already ran count as success; started tells them apart
    // and is read only after the call succeeded.
    if (!ensureHelperRunning(&error, &started)) {
        std::fprintf(stderr, "crambler: %s\n", error.c_str());
        return kExitFailure;
    }
    std::printf("%s\n", started ? "The helper was started." : "The helper was already running.");
    return kExitSuccess;
}

// The constants exist for their initialisers, which run add() during static initialisation. Their
// order here does not matter, as the registry sorts by name.
const bool registeredStatus = CommandRegistry::add(
    {"status", "status [--json]", "show what the helper is doing: state, files waiting, folders and savings",
     runStatus});
const bool registeredPause =
    CommandRegistry::add({"pause", "pause", "pause watching and compressing until resumed", runPause});
const bool registeredResume = CommandRegistry::add({"resume", "resume", "resume after a pause", runResume});
const bool registeredStart = CommandRegistry::add({"start", "start", "start the helper unless it runs", runStart});

}  // namespace
