// `crambler history`: what the history database holds, read through the
// helper's own classes, without writing to it.

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "CRHelperUtil.h"
#include "CRHistoryContext.h"
#include "CommandRegistry.h"
#include "TerminalText.h"
#include "ZRAlias.h"
#include "SizeText.h"

namespace {

// The database is anybody's to edit: a time that makes no calendar date
// (negative, not a number, past the year 9999) is shown as the raw number.
std::string sweepText(double seconds)
{
    // The range test works on the double, before the cast: converting a value that time_t cannot
    // hold would be undefined. The bound itself is included.
    constexpr double kLatest = 253402300799.0;  // 9999-12-31 23:59:59 UTC
    if (std::isfinite(seconds) && seconds >= 0 && seconds <= kLatest) {
        const std::time_t time = static_cast<std::time_t>(seconds);
        std::tm local {};
        char text[32];
        // Either call may fail, localtime_r with a null pointer and strftime with 0 when the text
        // does not fit. Both failures fall through to the raw number below.
        if (::localtime_r(&time, &local) && std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) > 0) {
            return text;
        }
    }
    char raw[64];
    // to_chars writes no terminating null, so the string is built from the range up to
    // written.ptr. A stored -1 comes out as "invalid (-1)".
    const auto written = std::to_chars(raw, raw + sizeof raw, seconds);
    return "invalid (" + std::string(raw, written.ptr) + ")";
}

// An empty string stands for "not found", whether no alias could be made from the stored data or
// the alias gave no path. The JSON form turns it into null, the text form into "(not found)".
std::string resolvedPath(const CRHistoryEntry& entry)
{
    auto alias = ZRAlias::aliasWithData(entry.folderAlias());
    return alias ? alias->fullPath() : std::string();
}

int runHistory(const std::vector<std::string>& arguments)
{
    bool json = false;
    for (const auto& argument : arguments) {
        if (argument == "--json") {
            json = true;
        } else {
            std::fprintf(stderr, "crambler history: unknown argument '%s'\n", TerminalText::escaped(argument).c_str());
            return kExitUsage;
        }
    }
    // Has to come before the context is asked for below, so that the database is already known to
    // be read-only when it is opened.
    CRHelperUtil::setReadOnly(true);
    const std::string database = CRHelperUtil::databasePath();
    CRHistoryContext* context = CRHelperUtil::managedObjectContext();
    if (!context) {
        // A damaged file stays where it is: only the helper, which starts a
        // new history in its place, moves it aside.
        const CRError failure = CRHelperUtil::lastStoreError();
        std::fprintf(stderr, "crambler history: the history database %s cannot be read.\n%s\n",
                     TerminalText::escaped(database).c_str(), TerminalText::escaped(failure.description).c_str());
        return kExitFailure;
    }
    CRError error;
    const auto entries = context->executeFetchRequest(CRHistoryFetchRequest(), &error);
    // Failure is told by the description, not by an empty result: a history without folders is
    // valid and is listed as such.
    if (!error.description.empty()) {
        std::fprintf(stderr, "crambler history: %s\n", TerminalText::escaped(error.description).c_str());
        return kExitFailure;
    }

    if (json) {
        QJsonArray list;
        for (const auto& entry : entries) {
            QJsonObject item;
            item.insert("folder", QString::fromStdString(entry->folder()));
            item.insert("enabled", entry->enabled());
            item.insert("progress", qint64(entry->status()));
            // The stored number goes out as it is, without the calendar check of sweepText(); null
            // means never swept. Qt also writes null for a number that is not finite.
            item.insert("lastSweep", entry->lastSweep() ? QJsonValue(*entry->lastSweep()) : QJsonValue());
            // QJsonValue has no constructor for unsigned 64-bit numbers, hence the cast to a
            // signed one.
            item.insert("savings", qint64(entry->savings()));
            const std::string found = resolvedPath(*entry);
            item.insert("resolvesTo", found.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(found)));
            list.append(item);
        }
        QJsonObject root;
        root.insert("database", QString::fromStdString(database));
        root.insert("entries", list);
        // The byte array is a temporary that lives until the end of this statement, long enough
        // for fputs. Paths need no terminal escaping here, since QJsonDocument does the quoting.
        std::fputs(QJsonDocument(root).toJson(QJsonDocument::Indented).constData(), stdout);
        return kExitSuccess;
    }

    std::printf("History database: %s\n", TerminalText::escaped(database).c_str());
    if (entries.empty()) {
        std::printf("No folders.\n");
        return kExitSuccess;
    }
    for (const auto& entry : entries) {
        const std::string found = resolvedPath(*entry);
        std::printf("\n%s\n", TerminalText::escaped(entry->folder()).c_str());
        std::printf("  enabled:     %s\n", entry->enabled() ? "yes" : "no");
        std::printf("  progress:    %u%%\n", entry->status());
        std::printf("  last sweep:  %s\n", entry->lastSweep() ? sweepText(*entry->lastSweep()).c_str() : "never");
        std::printf("  savings:     %s (%llu bytes)\n", SizeText::human(entry->savings()).c_str(),
                    static_cast<unsigned long long>(entry->savings()));
        std::printf("  found at:    %s\n", found.empty() ? "(not found)" : TerminalText::escaped(found).c_str());
    }
    return kExitSuccess;
}

// Initializing this constant is what makes the command known; nothing calls runHistory by name. No
// option mask is given, as runHistory reads its arguments itself.
const bool registered = CommandRegistry::add(
    {"history", "history [--json]",
     "list the watched folders' history: progress, last sweep, savings and where each folder is now", runHistory});

}  // namespace
