#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CRCompressionEligibility.h"
#include "BVHFSCompressedFileRepresentation.h"
#include "CRCompressionSignature.h"
#include "CRExclusionRules.h"
#include "CRExclusionsProcessor.h"
#include "CRExtendedAttributesHelper.h"
#include "CRFailedFiles.h"
#include "CRSteppedClock.h"
#include "HFSFileLayer.h"
#include "PropertyList.h"
#include "PipelineSupport.h"
#include "TemporaryFolder.h"

using Reason = CRCompressionEligibility::Reason;

namespace {


// Real files in a temporary folder, looked at with a clock far enough ahead
// that every file has settled.
class EligibilityTest : public ::testing::Test {
public:
    void SetUp() override
    {
        CRClock::setCurrent(&clock);
        // Remembered failures are shared by the whole process, so an earlier test's would
        // otherwise leak into this one.
        CRFailedFiles::shared().forgetAll();
        rules.addRuleForPathSuffix(".noz");
        // Written before the processor is built, because that is when it reads the list. The paths
        // file is left missing, which excludes nothing.
        ASSERT_TRUE(PropertyList::stringList({".skip"}).writeFile(lists / "excludedExtensions.plist"));
        user = std::make_unique<CRExclusionsProcessor>(lists / "excludedPaths.plist",
                                                       lists / "excludedExtensions.plist", nullptr);
        CRCompressionEligibility::Services services;
        // Only pointers are handed over, so rules and user have to live as long as the check uses
        // them.
        services.rules = &rules;
        services.user = user.get();
        // Compares with the member at the time of the call, so a case can name the held file after
        // the set-up.
        services.isFileInProcess = [this](const std::string& path) { return path == inProcess; };
        eligibility = std::make_unique<CRCompressionEligibility>(services);
    }
    // The clock is a member of the fixture and goes away with it; the global pointer must not
    // outlive it.
    void TearDown() override { CRClock::setCurrent(nullptr); }

    std::string file(const std::string& name, size_t size = 10000)
    {
        const std::string path = folder / name;
        testfiles::writeFile(path, testfiles::compressibleBytes(size));
        return path;
    }
    Reason examine(const std::string& path)
    {
        // Looks at the entry itself and not at a link's target, which is what lets a symbolic link
        // be reported as not regular.
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) {
            return Reason::Vanished;
        }
        return eligibility->examineFile(path.c_str(), status);
    }
    // Compressed and signed a day ago, its own time older still, as the
    // helper leaves a file: what is written to it now is written since.
    std::string compressedEarlier(const std::string& name, size_t size = 100000)
    {
        // The order matters: the old times are set last, since compressing and signing might touch
        // them. The signature is then 24 hours old and the modification time lies far before it,
        // so any later write moves that time past the signature.
        const std::string path = file(name, size);
        EXPECT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(path));
        sign(path, size, 24);
        const struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
        return path;
    }
    // Written as a program that does not know the layout writes: the raw bytes.
    void appendRaw(const std::string& path, const std::string& text)
    {
        // Opened without truncation, so the compressed bytes stay and the text lands after them.
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
        EXPECT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
        ::close(fd);
    }
    void sign(const std::string& path, uint64_t size, double hoursAgo)
    {
        // Ages count back from the test clock, not the real one: 13 hours is 46800 seconds before
        // clock.now().
        ASSERT_TRUE(CRExtendedAttributesHelper::setCompressionSignature(
            CRCompressionSignature(size, clock.now() - hoursAgo * 3600), path));
    }

    TemporaryFolder folder;
    TemporaryFolder lists;
    // A file written now looks about 100 seconds old, well beyond the longest wait of 16 seconds
    // seen in the test of fresh files, so the other tests do not sleep.
    CRSteppedClock clock{pipeline::wallClock() + 100};
    CRExclusionRules rules{std::vector<std::string>{}};
    std::unique_ptr<CRExclusionsProcessor> user;
    // Declared after rules and user, so it is destroyed before them.
    std::unique_ptr<CRCompressionEligibility> eligibility;
    std::string inProcess;
};

TEST_F(EligibilityTest, EveryRuleOnRealFiles)
{
    HFSFileLayer& files = HFSFileLayer::current();
    // Each entry makes its file when its turn comes and returns the path to examine. All of them
    // share one folder, so every name must be different or one case would change another's file.
    // The two size cases fix the limit: 4096 bytes pass and 4095 do not.
    const struct {
        const char* name;
        std::function<std::string(EligibilityTest&)> make;
        Reason reason;
    } cases[] = {
        {"exactly 4096 bytes", [](auto& t) { return t.file("exact", 4096); }, Reason::Eligible},
        {"one byte smaller", [](auto& t) { return t.file("small", 4095); }, Reason::TooSmall},
        {"empty", [](auto& t) { return t.file("empty", 0); }, Reason::TooSmall},
        {"a symbolic link to a large file",
         [](auto& t) {
             const std::string link = t.folder / "link";
             EXPECT_EQ(::symlink(t.file("target", 100000).c_str(), link.c_str()), 0);
             return link;
         },
         Reason::NotRegular},
        {"a pipe",
         [](auto& t) {
             // A pipe must be refused from its status alone; opening one for reading can block
             // until somebody writes.
             const std::string pipe = t.folder / "pipe";
             EXPECT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
             return pipe;
         },
         Reason::NotRegular},
        {"an AppleDouble file", [](auto& t) { return t.file("._report.pdf", 100000); }, Reason::AppleDouble},
        {"a resource fork of its own",
         [&](auto& t) {
             const std::string path = t.folder / "forked";
             int fd = -1;
             // Only the fork is given bytes, 10000 of them; nothing is written to the file's own
             // contents.
             EXPECT_EQ(files.openResourceFork(path, O_WRONLY | O_CREAT, 0644, fd), 0);
             const auto bytes = testfiles::compressibleBytes(10000);
             EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
             ::close(fd);
             return path;
         },
         Reason::HasForkOrHeader},
        {"a compression header alone",
         [&](auto& t) {
             const std::string path = t.file("header");
             // The bytes not listed are zero. There is no fork image beside this header, which
             // separates the case from an interrupted swap, where both are present.
             const uint8_t header[16] = {'f', 'p', 'm', 'c', 4};
             EXPECT_EQ(files.setAttribute(path, CRExtendedAttributesHelper::kDecmpfsAttribute, header, 16), 0);
             return path;
         },
         Reason::HasForkOrHeader},
        {"compressed",
         [](auto& t) {
             const std::string path = t.file("compressed", 100000);
             EXPECT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(path));
             return path;
         },
         Reason::Compressed},
        {"an image and a header without the flag: a swap cut short",
         [&](auto& t) {
             const std::string path = t.file("interrupted", 100000);
             EXPECT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(path));
             // Clearing the flag after a complete compression leaves the state of a swap that
             // stopped before its last step: image and header in place, flag missing.
             EXPECT_EQ(files.setFlags(path, 0), 0);
             return path;
         },
         Reason::Interrupted},
        {"compressed, then appended to by a program that does not know the layout",
         [](auto& t) {
             // The helper's file has a modification time older than its signature; the append
             // makes it newer, and that marks a write from outside.
             const std::string path = t.compressedEarlier("appended");
             t.appendRaw(path, "more\n");
             return path;
         },
         Reason::ChangedOutside},
        {"compressed, then rewritten by such a program",
         [](auto& t) {
             const std::string path = t.compressedEarlier("rewritten");
             testfiles::writeFile(path, testfiles::compressibleBytes(20000, 9));
             return path;
         },
         Reason::ChangedOutside},
        {"the same, a swap cut short and then appended to",
         [&](auto& t) {
             const std::string path = t.compressedEarlier("interrupted-appended");
             // The same start as the interrupted case, but with bytes added since. The expected
             // reason shows that the outside write outweighs the unfinished swap.
             EXPECT_EQ(files.setFlags(path, 0), 0);
             t.appendRaw(path, "more\n");
             return path;
         },
         Reason::ChangedOutside},
        {"compressed, then written into in place",
         [](auto& t) {
             const std::string path = t.compressedEarlier("altered");
             const int fd = ::open(path.c_str(), O_WRONLY);
             // Overwrites the 15 bytes from 400 to 414 and leaves the rest alone, so the contents
             // no longer unpack although most of the file is intact.
             EXPECT_EQ(::pwrite(fd, "not zlib at all", 15, 400), 15);
             ::close(fd);
             return path;
         },
         Reason::Damaged},
        {"a copy of a compressed file without its attributes",
         [](auto& t) {
             const std::string copy = t.folder / "stripped";
             // Reading and writing the bytes carries over the raw contents only, so the copy has
             // compressed data with no header to explain it.
             testfiles::writeFile(copy, testfiles::readFile(t.compressedEarlier("original")));
             return copy;
         },
         Reason::StrippedCopy},
        {"the same, excluded by the user",
         [](auto& t) {
             // Its contents are those of a stripped copy, yet the .skip ending decides: the user's
             // exclusion goes before that finding.
             const std::string copy = t.folder / "stripped.skip";
             testfiles::writeFile(copy, testfiles::readFile(t.compressedEarlier("original-2", 1 << 20)));
             return copy;
         },
         Reason::ExcludedByUser},
        {"the same, another user's",
         [](auto& t) {
             const std::string copy = t.folder / "stripped-theirs";
             testfiles::writeFile(copy, testfiles::readFile(t.compressedEarlier("original-3", 1 << 20)));
             // Giving a file to another user takes root. The owner likewise goes before the
             // finding of a stripped copy.
             EXPECT_EQ(::lchown(copy.c_str(), ::getuid() + 12345, -1), 0);
             return copy;
         },
         Reason::NotOwner},
        {"the same, left by the engine beside a file as its replacement",
         [&](auto& t) {
             // In the same state as the interrupted file above, but the name has the replacement
             // form of .BVT-tmp- and digits. That turns the reason from Interrupted into
             // HasForkOrHeader. The two plain files after this one test the name alone: 12345 fits
             // the form and 12x does not.
             const std::string path = t.file("r.BVT-tmp-99", 100000);
             EXPECT_TRUE(BVHFSCompressedFileRepresentation::compressInPlacePath(path));
             EXPECT_EQ(files.setFlags(path, 0), 0);
             return path;
         },
         Reason::HasForkOrHeader},
        {"a plain replacement file", [](auto& t) { return t.file("notes.txt.BVT-tmp-12345"); },
         Reason::ReplacementFile},
        {"a name that only looks like one", [](auto& t) { return t.file("notes.BVT-tmp-12x"); }, Reason::Eligible},
        {"a valid uncompressable marker",
         [](auto& t) {
             const std::string path = t.file("marked");
             // The marker is valid because the file has not been touched since; a later test
             // rewrites the file and expects the marker to go.
             EXPECT_TRUE(CRExtendedAttributesHelper::setUncompressableAttributeAt(path));
             return path;
         },
         Reason::MarkedUncompressable},
        {"signed 2 hours ago, compression since undone",
         [](auto& t) {
             const std::string path = t.file("signed-2h");
             // The four signed cases bracket the age limits. At 2 hours the file is skipped as
             // recent. At 13 hours the size decides: 10000 against 10000 is unchanged, 9000
             // against 10000 may be tried again. At 8 days, or 192 hours, even an equal size no
             // longer holds it back.
             t.sign(path, 10000, 2);
             return path;
         },
         Reason::RecentlyCompressed},
        {"signed 13 hours ago, same size",
         [](auto& t) {
             const std::string path = t.file("signed-13h");
             t.sign(path, 10000, 13);
             return path;
         },
         Reason::UnchangedSinceCompression},
        {"signed 13 hours ago, another size",
         [](auto& t) {
             const std::string path = t.file("signed-13h-grown");
             t.sign(path, 9000, 13);
             return path;
         },
         Reason::Eligible},
        {"signed 8 days ago, same size",
         [](auto& t) {
             const std::string path = t.file("signed-8d");
             t.sign(path, 10000, 8 * 24);
             return path;
         },
         Reason::Eligible},
        {"owned by another user",
         [](auto& t) {
             const std::string path = t.file("theirs");
             EXPECT_EQ(::lchown(path.c_str(), ::getuid() + 12345, -1), 0);
             return path;
         },
         Reason::NotOwner},
        {"the user's, in a group the user is not in",
         [](auto& t) {
             const std::string path = t.file("their-group");
             // An owner of -1 leaves the owner as it is, so only the group is foreign here. The
             // next case sets the effective group in the same way and must pass.
             EXPECT_EQ(::lchown(path.c_str(), -1, 54321), 0);
             return path;
         },
         Reason::NotInGroup},
        {"in the user's effective group",
         [](auto& t) {
             const std::string path = t.file("own-group");
             EXPECT_EQ(::lchown(path.c_str(), -1, ::getegid()), 0);
             return path;
         },
         Reason::Eligible},
        {"with another hard link",
         [](auto& t) {
             const std::string path = t.file("linked");
             // The file now has two names. Replacing it under one would leave the other with the
             // old contents.
             EXPECT_EQ(::link(path.c_str(), (t.folder / "other-name").c_str()), 0);
             return path;
         },
         Reason::HardLinks},
        {"failed before and unchanged since",
         [](auto& t) {
             const std::string path = t.file("failed");
             CRFailedFiles::shared().rememberFailure(path, t.clock.now());
             return path;
         },
         Reason::FailedBefore},
        {"failed before, rewritten since",
         [](auto& t) {
             const std::string path = t.file("failed-then-changed");
             // The remembered time comes from a clock set 100 seconds ahead, so the rewrite below
             // still carries an earlier time than the failure. The change therefore has to be
             // recognised from the file's state and not by comparing it with the time of failure;
             // here the size goes from 10000 to 20000.
             CRFailedFiles::shared().rememberFailure(path, t.clock.now());
             testfiles::writeFile(path, testfiles::compressibleBytes(20000));
             return path;
         },
         Reason::Eligible},
        {"held by the compressor",
         [](auto& t) {
             // The set-up's callback compares against this member, so storing the path is what
             // makes the file count as held.
             t.inProcess = t.file("held");
             return t.inProcess;
         },
         Reason::InProcess},
        {"excluded by a built-in rule", [](auto& t) { return t.file("archive.noz"); }, Reason::ExcludedByRule},
        {"excluded by the user", [](auto& t) { return t.file("photo.SKIP"); }, Reason::ExcludedByUser},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = c.make(*this);
        // The message after << is evaluated only on failure, so the second examination does not
        // disturb a passing case. On failure it may name another reason than the first, because
        // examining can change the file.
        EXPECT_EQ(examine(path), c.reason) << CRCompressionEligibility::nameOf(examine(path));
    }
}

TEST_F(EligibilityTest, AStaleMarkerIsRemovedAndTheFileGoesOn)
{
    const std::string path = file("rewritten");
    ASSERT_TRUE(CRExtendedAttributesHelper::setUncompressableAttributeAt(path));
    // New contents make the marker stale. The examination then has a side effect: it removes the
    // marker and judges the file as if there had been none.
    testfiles::writeFile(path, testfiles::compressibleBytes(12000, 7));
    EXPECT_EQ(examine(path), Reason::Eligible);
    EXPECT_FALSE(CRExtendedAttributesHelper::isUncompressableAttributeSetAt(path));
    // Removed even when a later test skips the file.
    const std::string theirs = file("rewritten-theirs");
    ASSERT_TRUE(CRExtendedAttributesHelper::setUncompressableAttributeAt(theirs));
    testfiles::writeFile(theirs, testfiles::compressibleBytes(12000, 8));
    // The owner changes after marking and rewriting. Expecting the marker gone as well as NotOwner
    // fixes the order: stale markers are dealt with before ownership ends the examination.
    ASSERT_EQ(::lchown(theirs.c_str(), ::getuid() + 12345, -1), 0);
    EXPECT_EQ(examine(theirs), Reason::NotOwner);
    EXPECT_FALSE(CRExtendedAttributesHelper::isUncompressableAttributeSetAt(theirs));
}

TEST_F(EligibilityTest, AFileStillChangingIsWaitedFor)
{
    const std::string path = file("fresh");
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    // The wait is 16 seconds less the whole seconds already passed: 16 - 3 = 13 and 16 - 0 = 16.
    const struct {
        double since;  // seconds since its status changed
        double sleep;
    } cases[] = {{3, 13}, {0, 16}, {14.5, 2} /* whole seconds: 14, and 1.5 rounds up */};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since);
        // Starts from the whole second of the status change and drops its fraction, so the
        // expected waits are exact on every run.
        CRSteppedClock stepped(double(status.st_ctim.tv_sec) + c.since);
        CRClock::setCurrent(&stepped);
        // Starts with a reason the test does not expect, so Eligible can only come from the
        // examination.
        Reason reason = Reason::Vanished;
        // The examination sleeps on the stepped clock until somebody advances it, so it needs a
        // thread of its own.
        std::thread examining([&] { reason = examine(path); });
        // Only once the other thread is asleep is lastSleep meaningful, and only then may the
        // clock move.
        ASSERT_TRUE(stepped.waitForSleepers(1));
        EXPECT_EQ(stepped.lastSleep(), c.sleep);
        // Advances by exactly the time asked for, so one wait has to be enough for the file to
        // count as settled.
        stepped.advance(c.sleep);
        // Joining first makes it correct to read reason, which the other thread writes.
        examining.join();
        EXPECT_EQ(reason, Reason::Eligible);
        // The stepped clock ends with this round, so the fixture's clock is put back before it
        // goes.
        CRClock::setCurrent(&clock);
    }
}

// Writing needs a user whom the file system does not let through anyway.
TEST_F(EligibilityTest, WhatTheUserMayNotReplaceIsSkipped)
{
    if (::getuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    // The folder stays root's. Mode 0755 lets the other user reach the files in it but not create
    // or rename anything there, which replacing a file needs.
    const uid_t nobody = 65534;
    ::chmod(folder.path().c_str(), 0755);
    // This file fails on two counts, its own mode and the folder's. NotWritable is expected, so
    // the file is tested before the folder.
    const std::string readOnly = file("read-only");
    ASSERT_EQ(::chown(readOnly.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
    // Its owner may write to it, so only the folder is left to stop the replacement.
    const std::string writable = file("in-a-folder-of-root");
    ASSERT_EQ(::chown(writable.c_str(), nobody, nobody), 0);
    const struct {
        std::string path;
        Reason reason;
    } cases[] = {{readOnly, Reason::NotWritable}, {writable, Reason::FolderNotWritable}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Giving up root covers the real, effective and saved ids and cannot be taken back, so it
        // is done in a child that ends afterwards.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Groups go first and the user last: once the user id is dropped, the process may no
            // longer change its groups. The child leaves through _exit with the reason as its
            // status, so it never returns into the test runner.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
                ::setresuid(nobody, nobody, nobody) != 0) {
                ::_exit(100);
            }
            ::_exit(int(examine(c.path)));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit status, so this is settled before the reason is
        // read from it.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), int(c.reason));
    }
}

}  // namespace
