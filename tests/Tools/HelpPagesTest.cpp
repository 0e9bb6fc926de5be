// Every command's help page, read as a user reads it: it names exactly the
// options its parser takes (found by handing the parser every option any
// page or the completion names, and one nobody knows), and says what each
// exit status means.
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "CramblerChild.h"

namespace {

using namespace toolstest;

// The commands as `crambler --help` lists them: "  NAME  summary" lines
// under the two command headings.
std::vector<std::string> commandsListed(const std::string& overview)
{
    std::vector<std::string> names;
    std::istringstream lines(overview);
    std::string line;
    bool inList = false;
    while (std::getline(lines, line)) {
        if (line == "File tools:" || line == "Settings and the helper:") {
            inList = true;
        } else if (line.empty() || line[0] != ' ') {
            inList = false;
        } else if (inList && line.size() > 2 && line[2] != ' ') {
            names.push_back(line.substr(2, line.find(' ', 2) - 2));
        }
    }
    return names;
}

std::set<std::string> longOptionsIn(const std::string& text)
{
    std::set<std::string> options;
    const std::regex option("--[a-z][a-z0-9-]*[a-z0-9]");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it) {
        options.insert(it->str());
    }
    return options;
}

// A section of a help page: from its "Title:" line to the next title.
std::string sectionOf(const std::string& page, const std::string& title)
{
    const size_t start = page.find("\n" + title + ":\n");
    if (start == std::string::npos) {
        return {};
    }
    const size_t body = start + title.size() + 3;
    size_t end = body;
    while ((end = page.find("\n\n", end)) != std::string::npos && end + 2 < page.size() && page[end + 2] == ' ') {
        end += 2;
    }
    return page.substr(body, end == std::string::npos ? std::string::npos : end - body);
}

// The arguments that hand one option to a command's parser, with whatever
// else that command's command line needs, such that accepting it does no
// harm: a path that does not exist, a listing.
std::vector<std::string> probe(const std::string& command, const std::string& option, const std::string& missing)
{
    static const std::map<std::string, std::string> values = {
        {"--jobs", "2"}, {"--sample", "10"}, {"--exclude", "x"}, {"--files-from", "/dev/null"}};
    static const std::set<std::string> takePaths = {"compress", "expand", "estimate", "info", "cat",
                                                    "folders",  "mount",  "unmount"};
    std::vector<std::string> arguments{command};
    if (command == "folders") {
        arguments.push_back("add");
    } else if (command == "exclude") {
        arguments.push_back("list");
    }
    arguments.push_back(option);
    if (const auto value = values.find(option); value != values.end()) {
        arguments.push_back(value->second);
    } else if (option == "--null") {
        // It says how --files-from's list is separated.
        arguments.insert(arguments.end(), {"--files-from", "/dev/null"});
    }
    if (takePaths.count(command)) {
        arguments.push_back(missing);
    }
    return arguments;
}

TEST(HelpPages, EachNamesExactlyTheOptionsItsParserTakesAndItsExitStatus)
{
    TemporaryFolder folder;
    const std::string missing = folder / "missing";
    // Nothing here reaches a helper of the machine's.
    ChildSetup setup;
    setup.environment["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + folder / "no-bus";

    const ChildRun overview = crambler({"--help"});
    ASSERT_EQ(overview.status, 0);
    const std::vector<std::string> commands = commandsListed(overview.out);
    ASSERT_GE(commands.size(), 15u) << overview.out;

    std::map<std::string, std::string> pages;
    std::set<std::string> candidates = longOptionsIn(crambler({"--bash-completion"}).out);
    for (const auto& command : commands) {
        pages[command] = crambler({"help", command}).out;
        const auto named = longOptionsIn(pages[command]);
        candidates.insert(named.begin(), named.end());
    }
    candidates.erase("--help");
    candidates.insert("--no-such-option");
    // The file tools share one parser: the other commands are handed the
    // options no file tool takes, and two that many do.
    std::set<std::string> fileToolOptions;
    for (const auto& command : commands) {
        if (pages[command].find("--recursive") != std::string::npos) {
            const auto listed = longOptionsIn(sectionOf(pages[command], "Options"));
            fileToolOptions.insert(listed.begin(), listed.end());
        }
    }

    for (const auto& command : commands) {
        SCOPED_TRACE(command);
        const std::string& page = pages[command];
        const std::set<std::string> listed = longOptionsIn(sectionOf(page, "Options"));
        const bool fileTool = listed.count("--recursive") || command == "cat";
        for (const auto& option : candidates) {
            if (!fileTool && fileToolOptions.count(option) && option != "--json" && option != "--recursive") {
                continue;
            }
            const ChildRun run = crambler(probe(command, option, missing), setup);
            const bool accepted = run.status != 2;
            EXPECT_EQ(accepted, listed.count(option) == 1)
                << option << (accepted ? " is taken but not in the help's options" : " is in the help but refused")
                << "\n" << run.err;
        }

        // Every status it can end with, a wrong command line among them.
        const std::string codes = sectionOf(page, "Exit status");
        EXPECT_TRUE(std::regex_search(codes, std::regex("^  [0-9]+ +[a-z]"))) << page;
        EXPECT_NE(codes.find("\n  2 "), std::string::npos) << page;
    }

    EXPECT_NE(overview.out.find("--version"), std::string::npos) << overview.out;
    // quit saves nothing, so it must not say it does.
    EXPECT_EQ(pages["quit"].find("saved first"), std::string::npos) << pages["quit"];
    // status defines its states and the fields of its JSON.
    for (const char* word : {"idle", "waiting", "compressing", "paused", "running", "currentFile", "filesWaiting",
                             "analysesRunning", "ignoreSystemLoad", "heldBackByLoad", "totalSavings", "progress"}) {
        EXPECT_NE(pages["status"].find(word), std::string::npos) << word;
    }
}

}  // namespace
