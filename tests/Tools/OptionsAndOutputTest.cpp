// What the file tools print and which options they take: output for people
// that does not drown the interesting lines, output for scripts that names
// every file exactly, and help that matches the options.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QJsonArray>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "CramblerChild.h"

namespace {

using namespace toolstest;
using testfiles::compressibleBytes;
using testfiles::readFile;
using testfiles::writeFile;

// Runs the tool as a child process on small prepared folders and checks its printed text, JSON,
// exit status and effect on the files. Most tests share a fixture holding twenty files too small
// to compress and one that is worth it; those that compress repeatedly or watch the progress bar
// build a folder of their own. Searches for exact fragments stand in for full comparisons, so
// spacing and punctuation in the expected texts matter.
size_t countOf(const std::string& text, const std::string& part)
{
    size_t count = 0;
    // Moves on by one character, so overlapping matches count too: \"aa\" is found twice in
    // \"aaa\".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

class OptionsAndOutput : public ::testing::Test {
protected:
    // Runs anew before each test of the fixture, so a test may compress big.txt without affecting
    // the next. The tiny files hold 5 bytes, well under the limit of 4096.
    void SetUp() override
    {
        for (int i = 0; i < 20; ++i) {
            writeFile(folder / ("tiny" + std::to_string(i)), "small");
        }
        writeFile(folder / "big.txt", compressibleBytes(100000));
    }
    TemporaryFolder folder;
};

TEST_F(OptionsAndOutput, SkipsInsideFoldersAreCountedUnlessAskedFor)
{
    struct Case {
        std::vector<std::string> options;
        size_t skipLines;      // "skipped    PATH: smaller than 4096 bytes" lines
        bool doneLine;         // "compressed PATH"
        bool tables;           // the reasons and the states after the count
    };
    const std::vector<Case> cases = {
        {{"-r"}, 0, true, true},
        {{"-rv"}, 20, true, true},
        {{"-r", "--verbose"}, 20, true, true},
        {{"-rq"}, 0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.back());
        // A fresh folder for each case: after the first run big.txt is compressed, and a second
        // run over the same folder could not report it as newly compressed.
        TemporaryFolder copy;
        for (int i = 0; i < 20; ++i) {
            writeFile(copy / ("tiny" + std::to_string(i)), "small");
        }
        writeFile(copy / "big.txt", compressibleBytes(100000));
        std::vector<std::string> arguments = {"compress"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back(copy.path());
        const ChildRun run = crambler(arguments);
        EXPECT_EQ(run.status, 0) << run.err;
        // The leading colon restricts the count to lines that name a path; the summary's own line
        // has the count before the reason and no colon.
        EXPECT_EQ(countOf(run.out, ": smaller than 4096 bytes"), c.skipLines) << run.out;
        EXPECT_EQ(run.out.find("compressed " + copy / "big.txt") != std::string::npos, c.doneLine) << run.out;
        // The summary counts them by reason, and reports by state; quiet,
        // only the count.
        EXPECT_NE(run.out.find("1 compressed, 20 skipped, 0 failed"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("     20  smaller than 4096 bytes") != std::string::npos, c.tables) << run.out;
        EXPECT_EQ(run.out.find("DISK USAGE") != std::string::npos, c.tables) << run.out;
    }
    // A file named on the command line is always accounted for.
    const ChildRun named = crambler({"compress", folder / "tiny3"});
    EXPECT_NE(named.out.find(folder / "tiny3: smaller than 4096 bytes"), std::string::npos) << named.out;
}

TEST_F(OptionsAndOutput, BytesInsteadOfUnits)
{
    const ChildRun run = crambler({"info", "-b", folder / "big.txt"});
    EXPECT_EQ(run.status, 0) << run.err;
    // The spaces on both sides make this a whole column and not part of a longer number.
    EXPECT_NE(run.out.find(" 100000 "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("KiB"), std::string::npos) << run.out;
}

TEST_F(OptionsAndOutput, PathsFromAListSeparatedByNul)
{
    // Names a newline-separated list could not carry.
    const std::string odd = folder / "line\nbreak.txt";
    writeFile(odd, compressibleBytes(100000, 2));
    const std::string list = folder / "list";
    {
        std::ofstream out(list, std::ios::binary);
        // The separators are added as characters, because the literal \"\\0\" would count as an
        // empty string. The list ends with a NUL as well.
        const std::string entries = odd + '\0' + folder / "big.txt" + '\0';
        out.write(entries.data(), std::streamsize(entries.size()));
    }
    ChildSetup setup;
    // The list becomes the child's standard input, which the \"-\" after --files-from refers to.
    // The stream above is closed by the end of its block, so the list is complete by now.
    setup.input = list;
    const ChildRun run = crambler({"compress", "--json", "-0", "--files-from", "-"}, setup);
    EXPECT_EQ(run.status, 0) << run.err;
    // Splitting at the newline would break the odd name into two paths that do not exist, and only
    // big.txt would be compressed.
    EXPECT_EQ(jsonOf(run)["summary"].toObject()["compressed"].toInt(), 2) << run.out;
    EXPECT_TRUE(isCompressed(odd));
    EXPECT_TRUE(isCompressed(folder / "big.txt"));
}

TEST_F(OptionsAndOutput, BadCommandLinesGetOneLineAndAHint)
{
    struct Case {
        std::vector<std::string> arguments;
        std::string message;
    };
    // Among them are an unknown letter inside a cluster, values out of range (0 workers, 200
    // percent), a missing value, an option without the one it depends on, and options that belong
    // to other commands.
    const std::vector<Case> cases = {
        {{"compress", "--frobnicate", folder.path()}, "unknown option '--frobnicate'"},
        {{"compress", "-rz", folder.path()}, "unknown option '-z' in '-rz'"},
        {{"compress", "-j", "0", folder.path()}, "-j takes a number of workers"},
        {{"compress", "--jobs"}, "--jobs needs N"},
        {{"estimate", "--sample", "200", folder.path()}, "--sample takes a percentage"},
        {{"compress", "-0", folder.path()}, "-0 goes with --files-from"},
        {{"info", "-j2", folder.path()}, "unknown option '-j'"},
        {{"expand", "--no-exclusions", folder.path()}, "unknown option '--no-exclusions'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const ChildRun run = crambler(c.arguments);
        EXPECT_EQ(run.status, 2);
        // One newline means exactly one line, so a full usage text on the error stream would fail
        // here.
        EXPECT_EQ(countOf(run.err, "\n"), 1u) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // The hint names the command, so arguments[0] must be the command in every case above.
        EXPECT_NE(run.err.find("(see `crambler help " + c.arguments[0] + "`)"), std::string::npos) << run.err;
    }
    // Several of the refused lines name this folder, so this shows that nothing was compressed
    // before the command line was rejected.
    EXPECT_FALSE(isCompressed(folder / "big.txt"));
}

TEST_F(OptionsAndOutput, JsonCarriesEveryPathGivenAndNamesThatAreNotUtf8)
{
    // In UTF-8 the byte e9 starts a sequence of three bytes, and the dot after it cannot continue
    // one. The dot also ends the hex escape.
    const std::string odd = folder / "caf\xe9.txt";  // Latin-1, not UTF-8
    writeFile(odd, compressibleBytes(100000, 3));
    TemporaryFolder empty;
    const std::string missing = folder / "missing";
    // The missing path alone accounts for the status 1; the other two arguments are expected to
    // succeed.
    const ChildRun run = crambler({"compress", "-r", "--json", odd, empty.path(), missing});
    EXPECT_EQ(run.status, 1) << run.err;
    const QJsonObject report = jsonOf(run);
    const auto files = report["files"].toArray();
    // Without this flag the loop would pass even if no record carried pathBytes.
    bool foundOdd = false;
    for (const auto& value : files) {
        const QJsonObject record = value.toObject();
        if (record.contains("pathBytes")) {
            // pathBytes holds the name's bytes in hex, with \"caf\\xe9\" written as 636166e9, so
            // the exact path can be recovered where a JSON string could not hold it.
            EXPECT_EQ(QByteArray::fromHex(record["pathBytes"].toString().toLatin1()).toStdString(), odd);
            EXPECT_EQ(record["outcome"].toString(), "compressed");
            foundOdd = true;
        }
    }
    EXPECT_TRUE(foundOdd) << run.out;
    EXPECT_EQ(fileRecord(report, missing)["reason"].toString(), "No such file or directory");
    // The empty folder gave no file, but it is in the document.
    std::vector<std::string> given;
    for (const auto& value : report["arguments"].toArray()) {
        const QJsonObject argument = value.toObject();
        given.push_back(argument.contains("pathBytes")
                            ? QByteArray::fromHex(argument["pathBytes"].toString().toLatin1()).toStdString()
                            : argument["path"].toString().toStdString());
        if (given.back() == empty.path()) {
            EXPECT_EQ(argument["entries"].toInt(), 0);
        }
    }
    // Compares the order too: the arguments must be listed as they were given.
    EXPECT_EQ(given, (std::vector<std::string>{odd, empty.path(), missing}));

    // info too.
    const QJsonObject info = jsonOf(crambler({"info", "--json", odd}));
    const QJsonObject record = info["files"].toArray().at(0).toObject();
    EXPECT_EQ(QByteArray::fromHex(record["pathBytes"].toString().toLatin1()).toStdString(), odd);
}

TEST_F(OptionsAndOutput, HelpManualAndCompletionCoverEveryOption)
{
    const ChildRun manual = crambler({"--man"});
    EXPECT_EQ(manual.status, 0);
    const ChildRun completion = crambler({"--bash-completion"});
    EXPECT_EQ(completion.status, 0);
    // A chosen set for each command, not read from the tool: a new option is checked here only
    // once it is added to this table.
    const std::map<std::string, std::vector<std::string>> options = {
        {"compress", {"--recursive", "--jobs", "--quiet", "--verbose", "--json", "--bytes", "--one-file-system",
                      "--exclude", "--no-exclusions", "--files-from", "--null", "--dry-run", "--sample"}},
        {"expand", {"--recursive", "--jobs", "--quiet", "--verbose", "--json", "--one-file-system", "--files-from"}},
        {"estimate", {"--recursive", "--jobs", "--sample", "--no-exclusions", "--exclude"}},
        {"info", {"--recursive", "--json", "--bytes", "--files-from", "--null"}},
    };
    for (const auto& [command, names] : options) {
        SCOPED_TRACE(command);
        const ChildRun help = crambler({"help", command});
        const ChildRun dashed = crambler({command, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out, dashed.out);
        EXPECT_NE(help.out.find("Exit status:"), std::string::npos) << help.out;
        for (const auto& name : names) {
            EXPECT_NE(help.out.find(name), std::string::npos) << name;
            // The manual is roff source, where these hyphens are written as \\-, so --dry-run is
            // searched for as \\-\\-dry\\-run.
            std::string roffName;
            for (char ch : name) {
                roffName += ch == '-' ? std::string("\\-") : std::string(1, ch);
            }
            EXPECT_NE(manual.out.find(roffName), std::string::npos) << name;
            EXPECT_NE(completion.out.find(name), std::string::npos) << name;
        }
    }
    const ChildRun compressHelp = crambler({"help", "compress"});
    for (const char* rule : {"smaller than 4096 bytes", "hard links", "--no-exclusions", ".git"}) {
        EXPECT_NE(compressHelp.out.find(rule), std::string::npos) << rule;
    }
    EXPECT_EQ(crambler({"help", "nonsense"}).status, 2);

    // The completion script is valid bash.
    TemporaryFolder scripts;
    writeFile(scripts / "completion.bash", completion.out);
    // With -n bash parses the script without running it, so a syntax error shows as a status other
    // than 0.
    EXPECT_EQ(std::system(("bash -n " + scripts / "completion.bash").c_str()), 0);
}

}  // namespace

namespace {

TEST(Progress, MovesWithinALargeFileAndCountsAllocatedBytes)
{
    TemporaryFolder folder;
    // Large enough that compressing it takes several redraws.
    std::vector<uint8_t> bytes;
    const auto piece = compressibleBytes(1 << 20, 9);
    // 24 pieces of 1 MiB make 25165824 bytes, the 24.0 MiB expected in the totals below.
    for (int i = 0; i < 24; ++i) {
        bytes.insert(bytes.end(), piece.begin(), piece.end());
    }
    writeFile(folder / "large.txt", bytes);
    // A sparse file that reads as 256 MiB but occupies nothing: it must not
    // hold the bar still. (Its name sorts after the large file.)
    {
        const int fd = ::open((folder / "sparse.bin").c_str(), O_WRONLY | O_CREAT, 0644);
        // Extending an empty file with ftruncate sets its length without writing data, which
        // leaves a hole of 256 MiB.
        ASSERT_EQ(::ftruncate(fd, off_t(256) << 20), 0);
        ::close(fd);
    }
    struct stat st {};
    ASSERT_EQ(::stat((folder / "large.txt").c_str(), &st), 0);
    ChildSetup setup;
    // Gives the child a terminal 80 columns wide; what it draws there is collected in
    // run.terminal.
    setup.terminalColumns = 80;
    const ChildRun run = crambler({"compress", "-r", "--exclude", "sparse.bin", folder.path()}, setup);
    ASSERT_EQ(run.status, 0) << run.terminal;
    // Some draw while the large file was in progress shows part of it done
    // (the excluded file is an entry too, done at once after it).
    bool partway = false;
    // Visits each draw made before either entry was finished, so a percentage found here can only
    // come from progress inside the large file.
    for (size_t at = run.terminal.find("0/2 files"); at != std::string::npos;
         at = run.terminal.find("0/2 files", at + 1)) {
        const size_t percent = run.terminal.rfind('%', at);
        // Takes the three characters before the nearest percent sign to the left: \" 42%\" gives
        // \" 42\", and atoi skips the space. Values of 0 and 100 do not count as partway.
        const int value = std::atoi(run.terminal.substr(percent - 3, 3).c_str());
        partway = partway || (value > 0 && value < 100);
    }
    EXPECT_TRUE(partway) << run.terminal;

    // Totals are what the files occupy: the sparse file adds nothing.
    ASSERT_EQ(crambler({"expand", folder / "large.txt"}).status, 0);
    const ChildRun both = crambler({"compress", "-r", folder.path()}, setup);
    EXPECT_EQ(both.terminal.find("256.0 MiB"), std::string::npos) << both.terminal;
    // Counted by length, the sparse file would raise the total after the slash to 280.0 MiB.
    EXPECT_NE(both.terminal.find("/24.0 MiB"), std::string::npos) << both.terminal;
}

}  // namespace
