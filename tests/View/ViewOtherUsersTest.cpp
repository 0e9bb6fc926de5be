// Another user through a view, compared with the same user on a plain copy
// of the folder: every read, write, creation and refusal alike, and what
// that user creates is that user's. The folder holds root's files (some
// compressed beneath the view), open, group and sticky folders.
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>

#include <cstdio>
#include <thread>

#include "ViewFixture.h"

namespace {

constexpr const char* kUser = "cramblefsother";

struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The other user, made once on this machine (kept: tests of several builds
// may use it at once).
std::optional<Identity> otherUser()
{
    if (::geteuid() != 0) {
        return std::nullopt;
    }
    // useradd refuses while another run holds the user database: tried
    // again a few times.
    for (int attempt = 0; attempt < 20 && !::getpwnam(kUser); ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::system((std::string("useradd --system --user-group --no-create-home --shell /bin/sh ") + kUser +
                     " >/dev/null 2>&1")
                        .c_str());
    }
    const passwd* entry = ::getpwnam(kUser);
    if (!entry) {
        return std::nullopt;
    }
    return Identity {entry->pw_uid, entry->pw_gid};
}

struct Outcome {
    int status = -1;
    std::string output;
};

// sh -c script as the other user in folder, its output with the folder's
// path put as "<folder>".
Outcome runAs(const std::string& folder, const std::string& script)
{
    const std::string command = std::string("cd '") + folder + "' && setpriv --reuid=" + kUser + " --regid=" + kUser +
                                " --init-groups sh -c '" + script + "' 2>&1";
    Outcome run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) {
        return run;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, n);
    }
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    for (size_t at = run.output.find(folder); at != std::string::npos; at = run.output.find(folder)) {
        run.output.replace(at, folder.size(), "<folder>");
    }
    return run;
}

// Owner, group, mode and size of everything in folder, as root sees it.
std::string listing(const std::string& folder)
{
    Outcome run;
    FILE* pipe = ::popen(("cd '" + folder + "' && find . -printf '%p %u %g %m %s\\n' | sort").c_str(), "r");
    char buffer[4096];
    size_t n = 0;
    while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        run.output.append(buffer, n);
    }
    if (pipe) {
        ::pclose(pipe);
    }
    return run.output;
}

struct Case {
    const char* name;
    const char* script;  // run as the other user, in the folder
};

// Each case's script echoes what it saw; refusals come from the programs
// themselves ("Permission denied", "Operation not permitted").
const Case kCases[] = {
    {"read a compressed file of root's, 0644", "md5sum shared.txt"},
    {"read root's 0600 file", "cat secret.txt"},
    {"append to root's 0644 file", "echo x >> shared.txt"},
    {"append to root's 0666 compressed file", "echo more >> open.txt && md5sum open.txt"},
    {"replace root's 0666 compressed file", "echo new > open2.txt && cat open2.txt"},
    {"truncate root's 0666 compressed file", "truncate -s 100 open3.txt && md5sum open3.txt"},
    {"create in root's 0755 folder", "touch made.txt"},
    {"create, write and list in a 0777 folder",
     "echo mine > everyone/mine.txt && mkdir everyone/dir && ln -s mine.txt everyone/link && ls -ln everyone | "
     "sed 1d | cut -c1-10"},
    {"create in a group folder of the user's group (0775)", "mkdir group/made && touch group/made/f"},
    {"create in a setgid folder", "touch setgid/f && mkdir setgid/d"},
    {"remove root's file in a sticky folder", "rm -f sticky/roots.txt"},
    {"rename root's file in a sticky folder", "mv sticky/roots.txt sticky/moved.txt"},
    {"remove and rename one's own file in a sticky folder",
     "touch sticky/own && mv sticky/own sticky/own2 && rm sticky/own2"},
    {"chmod root's file", "chmod 0777 open.txt"},
    {"chmod one's own file, setgid to a group one is not in",
     "touch everyone/c && chmod 2755 everyone/c; ls -ln everyone/c | cut -c1-10"},
    {"chown one's own file to root", "touch everyone/o && chown 0 everyone/o"},
    {"set times of root's writable file", "touch -d @1000000000 open.txt"},
    {"touch root's writable file to now", "touch open.txt"},
    {"an attribute on root's file", "setfattr -n user.mine -v 1 shared.txt"},
    {"an attribute on one's own file", "touch everyone/x && setfattr -n user.mine -v 1 everyone/x && "
                                       "getfattr -n user.mine --only-values everyone/x"},
    {"a hard link to root's file", "ln open.txt everyone/hard"},
    {"list root's 0700 folder", "ls private"},
    {"remove a folder of root's in a 0777 folder", "rmdir everyone/roots"},
};

}  // namespace

class ViewOtherUsersTest : public ViewTest {
protected:
    // The same tree in both, root's, some files compressed in the view's.
    void makeTree(const std::string& root, gid_t group, bool compress)
    {
        ::chmod(root.c_str(), 0755);
        const auto file = [&](const std::string& name, mode_t mode, uint32_t seed) {
            const std::string path = root + "/" + name;
            testfiles::writeFile(path, testfiles::compressibleBytes(60000, seed));
            if (compress) {
                compressedFile(name, testfiles::compressibleBytes(60000, seed));
            }
            ::chmod(path.c_str(), mode);
        };
        const auto folderAt = [&](const std::string& name, mode_t mode) {
            ::mkdir((root + "/" + name).c_str(), 0700);
            ::chmod((root + "/" + name).c_str(), mode);
        };
        file("shared.txt", 0644, 1);
        file("secret.txt", 0600, 2);
        file("open.txt", 0666, 3);
        file("open2.txt", 0666, 4);
        file("open3.txt", 0666, 5);
        folderAt("everyone", 0777);
        folderAt("everyone/roots", 0755);
        folderAt("group", 0775);
        ::chown((root + "/group").c_str(), 0, group);
        folderAt("setgid", 02777);
        ::chown((root + "/setgid").c_str(), 0, 0);
        folderAt("sticky", 01777);
        testfiles::writeFile(root + "/sticky/roots.txt", std::string("root's\n"));
        ::chmod((root + "/sticky/roots.txt").c_str(), 0666);
        folderAt("private", 0700);
    }
};

TEST_F(ViewOtherUsersTest, AnotherUserFindsTheViewAsThePlainFolder)
{
    const auto other = otherUser();
    if (!other) {
        GTEST_SKIP() << "needs root, and a user of its own (useradd " << kUser << ")";
    }
    // Everyone may reach the folders below the test's own.
    ::chmod(top.path().c_str(), 0755);
    const std::string plain = top / "plain";
    ASSERT_EQ(0, ::mkdir(plain.c_str(), 0755));
    makeTree(plain, other->gid, false);
    makeTree(folder, other->gid, true);
    mount();

    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const Outcome expected = runAs(plain, c.script);
        const Outcome seen = runAs(folder, c.script);
        EXPECT_EQ(expected.status, seen.status) << "plain: " << expected.output << "view: " << seen.output;
        EXPECT_EQ(expected.output, seen.output);
    }
    // Owners, groups, modes and sizes of everything, made and left alike.
    EXPECT_EQ(listing(plain), listing(folder));
    // And beneath the view too: what the user made is the user's.
    struct stat st {};
    ASSERT_EQ(0, ::lstat(view->real("everyone/mine.txt").c_str(), &st));
    EXPECT_EQ(other->uid, st.st_uid);
    EXPECT_EQ(other->gid, st.st_gid);
    ASSERT_EQ(0, ::lstat(view->real("setgid/f").c_str(), &st));
    EXPECT_EQ(other->uid, st.st_uid);
    EXPECT_EQ(gid_t(0), st.st_gid) << "a setgid folder's group";
}
