// Everyday programs through a view of a folder whose files were compressed
// beneath it, each compared with the same program on a plain copy of the
// folder: their output, their exit status and what they leave must be the
// same.
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "ViewFixture.h"

namespace {

// Each case runs twice, first in a plain copy of a generated folder and then in the folder itself,
// compressed and seen through the view, and the two exit statuses and outputs must match. The tree
// is built, copied, compressed and only then mounted over, in that order, so the copy is a
// reference the engine never touched. Both trees live through the whole list of cases: what one
// case changes, the next one finds. Paths in the output are replaced by fixed names before
// comparing, since the two runs work in different folders.
const std::string kCrambler = std::string(CRAMBLE_TEST_BINARY_DIR) + "/crambler";

// Shared by every script: checksums and attributes of everything under the
// current folder, in one order (git's index holds inode numbers, so it is
// left out).
const char kPreamble[] = R"(set -u
export LC_ALL=C HOME="$O" GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.org GIT_AUTHOR_DATE='@1700000000 +0000'
export GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@example.org GIT_COMMITTER_DATE='@1700000000 +0000'
sums() { find . -type f ! -name index -print0 | sort -z | xargs -0 -r md5sum; }
attrs() { find . -print0 | sort -z | xargs -0 getfattr -h -d -m - 2>&1; }
)";

// The folder as the cases find it.
const char kMakeTree[] = R"(set -e
mkdir -p docs sub/deeper src repo
i=0; while [ $i -lt 3000 ]; do echo "line $i of the notes, with words that repeat"; i=$((i+1)); done > docs/notes.txt
head -c 40000 docs/notes.txt | tr a-z A-Z > docs/readme.md
: > docs/empty
i=0; while [ $i -lt 5000 ]; do echo "record $i: value $((i*7)) in the deeper data"; i=$((i+1)); done > sub/deeper/data.txt
setfattr -n user.note -v deep sub/deeper
setfattr -n user.note -v data sub/deeper/data.txt
ln -s docs/notes.txt link
cp docs/notes.txt log.txt
cp sub/deeper/data.txt mmap.bin
sqlite3 db.sqlite "create table notes(id integer primary key, body text);
  with recursive n(i) as (select 1 union all select i+1 from n where i < 3000)
  insert into notes(body) select 'note ' || i || ' says the same thing again and again' from n;"
cat > src/util.h <<'X'
int twice(int);
X
cat > src/util.c <<'X'
#include "util.h"
int twice(int x) { return 2 * x; }
X
cat > src/main.c <<'X'
#include <stdio.h>
#include "util.h"
int main(void) { printf("twice 21 is %d\n", twice(21)); return 0; }
X
printf 'prog: main.o util.o\n\tcc -o prog main.o util.o\n%%.o: %%.c util.h\n\tcc -O0 -c $<\n' > src/Makefile
cat docs/notes.txt docs/notes.txt > src/padding.txt
cd repo && git init -q && cp ../docs/notes.txt a.txt && cp ../sub/deeper/data.txt b.txt
git add -A && git commit -q -m first
)";

// run() looks at program first and uses script only if there is none, so script may be null just
// where program is set.
struct Case {
    const char* name;
    // Run with sh in the folder; $O is a folder of the run's own, $P the
    // plain copy, $SWAP a command that installs a file anew beneath the
    // view (nothing on the plain copy).
    const char* script;
    // A program of the test's own instead, given the folder, answering
    // what it saw.
    std::function<std::string(const std::string& tree)> program = {};
    // Set while a case needs work on another branch: a mismatch is then
    // reported, not failed.
    const char* pendingOn = nullptr;
};

// Returns what the command writes to its standard output; errors are included only if the command
// redirects them there. The status is the exit code, or -1 if the pipe could not be opened or the
// command did not exit by itself, as when a signal ended it.
std::string capture(const std::string& command, int& status)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        status = -1;
        return output;
    }
    char buffer[65536];
    size_t n = 0;
    // Read to the end before pclose: closing the pipe earlier would cut off a command that is
    // still writing.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    const int raw = ::pclose(pipe);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return output;
}

// The search goes on after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would be found at every position and
// the loop would not end.
void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// A shared writable mapping of a compressed file, written and read back.
std::string mappedWrite(const std::string& path)
{
    // Opened for both reading and writing, which a shared mapping with PROT_WRITE needs.
    const int fd = ::open(path.c_str(), O_RDWR);
    if (fd < 0) {
        return std::string("open: ") + std::strerror(errno);
    }
    struct stat st {};
    ::fstat(fd, &st);
    void* map = ::mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED) {
        ::close(fd);
        return std::string("mmap: ") + std::strerror(errno);
    }
    auto* bytes = static_cast<char*>(map);
    // The mmap.bin made by kMakeTree has 217301 bytes, so the marks go to 0, 70001, 140002 and
    // 210003. The minimum keeps a mark near the end inside the file: with 3 bytes left, only "MAP"
    // is written.
    for (off_t at = 0; at < st.st_size; at += 70001) {
        std::memcpy(bytes + at, "MAPPED", size_t(std::min<off_t>(6, st.st_size - at)));
    }
    // Written back before the file is opened again for reading below; the result becomes part of
    // the answer compared.
    const int synced = ::msync(map, size_t(st.st_size), MS_SYNC);
    ::munmap(map, size_t(st.st_size));
    ::close(fd);
    const auto after = testfiles::readFile(path);
    // The records in mmap.bin hold no capital M and each whole mark brings one, so four marks that
    // landed give "217301 bytes, 4 M".
    return "msync " + std::to_string(synced) + ", " + std::to_string(after.size()) + " bytes, " +
           std::to_string(std::count(after.begin(), after.end(), 'M')) + " M";
}

}  // namespace

class ViewEverydayProgramsTest : public ViewTest {
protected:
    // Runs c in tree; its status and output with the paths put as names.
    std::pair<int, std::string> run(const Case& c, const std::string& tree, const std::string& plain,
                                    const std::string& out, const std::string& swap)
    {
        ::mkdir(out.c_str(), 0755);
        // The answer is returned as it is, with no paths replaced, so a program must not name its
        // tree in it.
        if (c.program) {
            return {0, c.program(tree)};
        }
        const std::string script = out + "/script.sh";
        // The stream is a temporary, closed at the end of this statement, so the script is
        // complete on disk before sh reads it. The paths stand in single quotes and must not
        // contain one.
        std::ofstream(script) << "D='" << tree << "' O='" << out << "' P='" << plain << "' SWAP='" << swap << "'\n"
                              << kPreamble << c.script << "\n";
        int status = 0;
        std::string output = capture("cd '" + tree + "' && sh '" + script + "' 2>&1", status);
        // The run's own folder goes first because its path can begin with the plain copy's: with
        // ".../plain" replaced first, ".../plain-out-0" would become "<tree>-out-0" and no longer
        // match the view's run.
        replaceAll(output, out, "<out>");
        replaceAll(output, tree, "<tree>");
        replaceAll(output, plain, "<tree>");
        return {status, output};
    }
};

TEST_F(ViewEverydayProgramsTest, ProgramsThroughTheViewDoWhatTheyDoOnAPlainCopy)
{
    for (const char* program : {"rsync", "getfattr", "sqlite3", "git", "make", "cc", "tar", "diff"}) {
        if (runCommand({"sh", "-c", std::string("command -v ") + program + " >/dev/null"}) != 0) {
            GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh installs it)";
        }
    }
    int status = 0;
    std::ofstream(top / "make-tree.sh") << kMakeTree;
    const std::string made = capture("cd '" + folder + "' && sh '" + (top / "make-tree.sh") + "' 2>&1", status);
    ASSERT_EQ(0, status) << made;
    const std::string plain = top / "plain";
    // Copied before the compression, with attributes, links and times kept, as several cases
    // compare attributes too.
    ASSERT_EQ(0, runCommand({"cp", "-a", folder, plain}));
    ASSERT_EQ(0, runCommand({kCrambler, "compress", "-q", "-r", folder}));
    int compressed = 0;
    for (const char* name : {"docs/notes.txt", "docs/readme.md", "sub/deeper/data.txt", "log.txt", "mmap.bin",
                             "db.sqlite", "src/main.c", "src/padding.txt", "repo/a.txt"}) {
        // Counted before the mount, while these paths still lead to the real files. Six of the
        // nine named are enough, so a few may stay plain.
        compressed += compressedfiles::stateOf(folder + "/" + name) == compressedfiles::State::Compressed;
    }
    ASSERT_GE(compressed, 6) << "most of the folder is compressed beneath the view";
    mount();

    const std::string swap = kCrambler + " compress -q";
    // The order matters, as the cases share their tree: the tail -F case starts from the log.txt
    // that the tail -f case has appended to, and the final diff sees everything left behind.
    const Case cases[] = {
        {"ls -lR", "ls -lR --time-style=+ . | grep -v '^total'"},
        {"getfattr -d on folders and files", "attrs; getfattr -d sub sub/deeper sub/deeper/data.txt"},
        {"cp -a", "cp -a . \"$O/copy\" && cd \"$O/copy\" && sums && attrs"},
        {"rsync -aX", "rsync -aX ./ \"$O/r/\" && cd \"$O/r\" && sums && attrs"},
        {"tar --xattrs, created and extracted",
         "tar --xattrs --xattrs-include='user.*' -cf \"$O/t.tar\" . && mkdir \"$O/x\" &&"
         " tar --xattrs --xattrs-include='user.*' -xf \"$O/t.tar\" -C \"$O/x\" && (cd \"$O/x\" && sums && attrs) &&"
         " mkdir extracted && tar --xattrs --xattrs-include='user.*' -xf \"$O/t.tar\" -C extracted ./docs ./sub &&"
         " (cd extracted && sums && attrs) && rm -r extracted"},
        {"sqlite3 reads a compressed database",
         "sqlite3 -readonly db.sqlite 'select count(*), sum(length(body)) from notes; pragma integrity_check;'"},
        {"sqlite3 writes a compressed database",
         "sqlite3 db.sqlite \"insert into notes(body) select body from notes limit 100;"
         " select count(*) from notes; pragma integrity_check;\" && sqlite3 db.sqlite 'select count(*) from notes'"},
        {"git commit, status and fsck",
         "cd repo && git status --porcelain && echo change >> a.txt && git add -A && git commit -q -m change &&"
         " git status --porcelain && git fsck --strict --no-progress 2>&1 && git log --format='%H %s'"},
        {"an editor's save by a temporary file and rename",
         "{ cat docs/notes.txt; echo edited; } > docs/.notes.txt.tmp && mv docs/.notes.txt.tmp docs/notes.txt &&"
         " md5sum docs/notes.txt && ls -l docs | grep -c tmp"},
        {"a write through a shared mapping", nullptr,
         [](const std::string& tree) { return mappedWrite(tree + "/mmap.bin"); }},
        {"tail -f while another program appends",
         "tail -n 1 -f log.txt > \"$O/tailf.out\" 2>/dev/null & t=$!; sleep 0.5; echo one >> log.txt; sleep 1.5;"
         " echo two >> log.txt; sleep 1.5; { kill $t; wait $t; } 2>/dev/null; cat \"$O/tailf.out\""},
        {"tail -F across a swap beneath",
         "tail -n 1 -F log.txt > \"$O/tail.out\" 2>/dev/null & t=$!; sleep 0.5; echo two >> log.txt; sleep 0.5;"
         " $SWAP log.txt >/dev/null; sleep 1.5; echo three >> log.txt; sleep 2.5; { kill $t; wait $t; } 2>/dev/null; cat \"$O/tail.out\""},
        {"a file read after its removal, a temporary file written and read after its removal",
         "exec 3<docs/readme.md && dd if=docs/readme.md iflag=nocache count=0 status=none && rm docs/readme.md &&"
         " md5sum <&3 && exec 4<>tmp.txt && rm tmp.txt && echo written >&4 && cat /proc/self/fd/4 && ls . docs | wc -l"},
        {"make builds from compressed sources",
         "cd src && make -s && ./prog && make -q; echo \"up to date: $?\" && md5sum prog *.o"},
        // Last: everything the cases left must be alike.
        {"diff -r", "diff -r -x index . \"$P\" && echo same"},
    };
    int index = 0;
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::to_string(index++);
        // The swap command here is the shell's ":", which ignores its arguments, so the file stays
        // as it is. In the last case this run compares the plain copy with itself and prints
        // "same"; the view's run can match that only if its tree is alike.
        const auto expected = run(c, plain, plain, top / ("plain-out-" + name), ":");
        const auto seen = run(c, folder, plain, top / ("view-out-" + name), swap);
        const bool same = expected == seen;
        if (c.pendingOn && !same) {
            std::printf("[ PENDING  ] %s: differs until %s is in:\nplain (%d):\n%s\nview (%d):\n%s\n", c.name,
                        c.pendingOn, expected.first, expected.second.c_str(), seen.first, seen.second.c_str());
            continue;
        }
        if (c.pendingOn) {
            std::printf("[ PENDING  ] %s: passes now; the mark can go\n", c.name);
        }
        // A mismatch does not stop the loop: the later cases still run, but on trees that may
        // already differ, so the first failure is the one to look at.
        EXPECT_EQ(expected.first, seen.first) << "plain:\n" << expected.second << "\nview:\n" << seen.second;
        EXPECT_EQ(expected.second, seen.second);
    }
}
