// `crambler exclude add|remove|list [--ext] ITEM...`: edits the user's
// excluded folders ("excludedPaths.plist") or, with --ext, excluded file
// extensions ("excludedExtensions.plist"), and tells the helper to read the
// list again.

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "CRExclusionsProcessor.h"
#include "CRMessageNames.h"
#include "CRUtil.h"
#include "CommandRegistry.h"
#include "PropertyList.h"
#include "SettingsMessages.h"

namespace {

// Shared by the usage message and the registration at the end.
const char* kUsage = "exclude add|remove|list [--ext] ITEM...";

int usage()
{
    std::fprintf(stderr, "usage: crambler %s\n", kUsage);
    return kExitUsage;
}

// The list as stored; nothing (after a message naming the file) when the
// file exists but is damaged. A missing file is an empty list.
std::optional<std::vector<std::string>> readList(const std::string& path)
{
    CRError error;
    const auto file = PropertyList::readFile(path, &error);
    if (!file) {
        // An empty file counts as an empty list too, so the first add works with either. Any other
        // read error stops the command before it can overwrite entries it could not read.
        if (error.code == PropertyList::kErrorNotFound || error.code == PropertyList::kErrorEmpty) {
            return std::vector<std::string>{};
        }
        std::fprintf(stderr, "crambler: the exclusion list is damaged: %s\n", error.description.c_str());
        return std::nullopt;
    }
    auto strings = file->strings();
    if (!strings) {
        std::fprintf(stderr, "crambler: the exclusion list is damaged: %s: not a list\n", path.c_str());
    }
    // Empty when the file parsed but is not a list of strings; the caller treats that like any
    // other damage.
    return strings;
}

int runExclude(const std::vector<std::string>& arguments)
{
    if (arguments.empty()) {
        return usage();
    }
    const std::string& action = arguments[0];
    bool extensions = false;
    std::vector<std::string> items;
    bool optionsEnded = false;
    for (size_t i = 1; i < arguments.size(); ++i) {
        // --ext is recognised anywhere after the action until \"--\" ends the options. So \"add --
        // --ext\" excludes a folder called \"--ext\".
        if (!optionsEnded && arguments[i] == "--ext") {
            extensions = true;
        } else if (!optionsEnded && arguments[i] == "--") {
            optionsEnded = true;
        } else {
            items.push_back(arguments[i]);
        }
    }
    // The first test covers two mistakes: list with items, and add or remove without any. The
    // second refuses unknown actions.
    if ((action == "list") != items.empty() || (action != "list" && action != "add" && action != "remove")) {
        return usage();
    }

    const std::string path = extensions ? CRUtil::pathToExclusionExtensionsFile() : CRUtil::pathToExclusionPathsFile();
    if (path.empty()) {
        std::fprintf(stderr, "crambler: no folder for the settings (is HOME set?)\n");
        return kExitFailure;
    }
    auto list = readList(path);
    if (!list) {
        std::fprintf(stderr, "crambler: fix or remove it; nothing was changed\n");
        return kExitFailure;
    }
    // Prints the entries as stored, not in the compared form, so one edited by hand appears as it
    // was typed.
    if (action == "list") {
        for (const auto& entry : *list) {
            std::printf("%s\n", entry.c_str());
        }
        return kExitSuccess;
    }

    // Entries are compared in the form the helper uses them.
    const auto keyOf = [extensions](const std::string& entry) -> std::optional<std::string> {
        if (extensions) {
            return CRExclusionsProcessor::normalizedExtension(entry);
        }
        if (entry.empty()) {
            return std::nullopt;
        }
        return absolutePathFromArgument(entry);
    };
    for (const auto& item : items) {
        // An item without a usable form ends the command before the write below, so items handled
        // earlier in the same call are dropped with it and the file stays as it was.
        const auto key = keyOf(item);
        if (!key) {
            std::fprintf(stderr, "crambler: '%s' is no %s; nothing was changed\n", item.c_str(),
                         extensions ? "extension" : "path");
            return kExitFailure;
        }
        // A stored entry that has no usable form never matches, since key holds a value here.
        const auto found = std::find_if(list->begin(), list->end(),
                                        [&](const std::string& entry) { return keyOf(entry) == key; });
        if (action == "add") {
            if (found == list->end()) {
                // Stores the compared form, not the text typed. As the list grows during the loop,
                // naming one item twice adds it once.
                list->push_back(*key);
            }
        } else if (found != list->end()) {
            // Removes all entries with this key, not just the one found, because a list may hold
            // one folder or extension in several spellings.
            list->erase(std::remove_if(list->begin(), list->end(),
                                       [&](const std::string& entry) { return keyOf(entry) == key; }),
                        list->end());
        } else {
            // Only a notice: the remaining items are still handled and the exit status does not
            // change.
            std::fprintf(stderr, "crambler: %s was not in the list\n", key->c_str());
        }
    }
    CRError error;
    // One write after the loop saves all the edits together, even when they left the list as it
    // was.
    if (!PropertyList::stringList(*list).writeFile(path, &error)) {
        std::fprintf(stderr, "crambler: cannot write the exclusion list: %s\n", error.description.c_str());
        return kExitFailure;
    }
    const char* message = extensions ? CRMessageNames::kExcludedExtensions : CRMessageNames::kExcludedPaths;
    // Follows the write, as the helper reads the list again when told; the message names the list
    // that changed.
    return exitStatusOf(sendSettingsMessage(message, {}, "the list was written"), true);
}

const bool registered =
    CommandRegistry::add({"exclude", kUsage, "edit the folders or (--ext) file extensions never compressed", runExclude});

}  // namespace
