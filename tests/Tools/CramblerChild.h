#pragma once

// Runs the built `crambler` as a child process on real folders, for the
// tests of the file tools.
#include <sys/types.h>

#include <QJsonObject>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "TemporaryFolder.h"

namespace toolstest {

struct ChildRun {
    int status = -1;
    std::string out;
    std::string err;
    std::string terminal;  // what reached the terminal, when stderr was one
};

// How the child starts, beyond its arguments.
struct ChildSetup {
    std::string input;          // a file for standard input; /dev/null when empty
    std::string workingFolder;  // the test's own when empty
    // When not 0: standard error is a terminal this many columns wide, as a
    // person running the tool would have.
    int terminalColumns = 0;
    // When not 0: the child runs as this user and group, as a person
    // without root's powers would.
    uid_t user = 0;
    gid_t group = 0;
    // When not 0: the child may have at most this many files open (its
    // soft and hard limits), as on a system set up tight.
    unsigned openFiles = 0;
    // Extra environment variables, or replacements.
    std::map<std::string, std::string> environment;
};

// Runs the built crambler with its output captured in files of a folder of
// its own, outside the folders it works on. Its helper folders
// (XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_STATE_HOME) are private to the tests unless
// setup.environment says otherwise.
ChildRun crambler(std::vector<std::string> arguments, const ChildSetup& setup = {});

// The private folder the children's helper folders are in (open to all, so
// that a child running as another user can use it).
const TemporaryFolder& childDataFolder();

std::string textOf(const std::vector<uint8_t>& bytes);
// The JSON document a child printed (a test failure when it is not one).
QJsonObject jsonOf(const ChildRun& run);
// The JSON record of one file in a compress, expand or estimate report.
QJsonObject fileRecord(const QJsonObject& report, const std::string& path);
bool isCompressed(const std::string& path);
// The raw bytes of a file, or of what a link points to; a folder has none.
std::string rawBytesOf(const std::string& path);

}  // namespace toolstest
