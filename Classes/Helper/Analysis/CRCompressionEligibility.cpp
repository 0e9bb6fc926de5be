/*
 * Decides whether one file goes to the compressor, goes to repair or is left alone, and names the
 * reason. examineFile waits until the file has settled, then tests the state of any compressed
 * image, followed by size, markers, history, permissions and exclusions. The order matters: files
 * needing repair must be recognised before the plain tests that would also stop them. Services can
 * replace the rules, the user's lists and the in-process question; the shared objects serve where
 * it gives none.
 */
#include "CRCompressionEligibility.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>

#include "CRClock.h"
#include "CRCompressor.h"
#include "CRExclusionRules.h"
#include "CRExclusionsProcessor.h"
#include "CRExtendedAttributesHelper.h"
#include "CRFailedFiles.h"
#include "CRRealFolderMap.h"
#include "CRUtil.h"
#include "HFSFileLayer.h"

CRCompressionEligibility::CRCompressionEligibility() : CRCompressionEligibility(Services{}) {}

CRCompressionEligibility::CRCompressionEligibility(Services services) : services_(std::move(services)) {}

const char* CRCompressionEligibility::nameOf(Reason reason)
{
    // There is no default case, so a compiler can warn when a new Reason has no text here.
    switch (reason) {
    case Reason::Eligible: return "eligible";
    case Reason::Interrupted: return "compression cut short, to be repaired";
    case Reason::ChangedOutside: return "written behind its compression's back, to be repaired";
    case Reason::StrippedCopy: return "a compressed image without its attributes, to be expanded";
    case Reason::Damaged: return "its compressed image is damaged";
    case Reason::Vanished: return "gone";
    case Reason::NotRegular: return "not a regular file";
    case Reason::TooSmall: return "smaller than 4096 bytes";
    case Reason::Compressed: return "compressed";
    case Reason::MarkedUncompressable: return "marked as not compressible";
    case Reason::HasForkOrHeader: return "has a resource fork or a compression header";
    case Reason::RecentlyCompressed: return "compressed less than 12 hours ago";
    case Reason::UnchangedSinceCompression: return "unchanged since its compression";
    case Reason::NotOwner: return "owned by another user";
    case Reason::NotWritable: return "not writable";
    case Reason::FolderNotWritable: return "its folder is not writable";
    case Reason::NotInGroup: return "its group is not one of the user's";
    case Reason::HardLinks: return "has other hard links";
    case Reason::ReplacementFile: return "a replacement file of the helper";
    case Reason::FailedBefore: return "failed before and unchanged since";
    case Reason::InProcess: return "already with the compressor";
    case Reason::ExcludedByRule: return "excluded by a built-in rule";
    case Reason::ExcludedByUser: return "excluded by the user";
    case Reason::AppleDouble: return "an AppleDouble file";
    }
    return "?";
}

bool CRCompressionEligibility::isReplacementFileName(const std::string& path)
{
    static constexpr const char kMark[] = ".BVT-tmp-";
    const size_t slash = path.find_last_of('/');
    const size_t mark = path.rfind(kMark);
    // The mark must be in the last component with at least one digit after it: "/a/f.BVT-tmp-12"
    // passes, "/a/f.BVT-tmp-" and "/a.BVT-tmp-1/f" do not. sizeof counts the terminating null,
    // hence the - 1.
    if (mark == std::string::npos || (slash != std::string::npos && mark < slash) ||
        mark + sizeof kMark - 1 == path.size()) {
        return false;
    }
    return path.find_first_not_of("0123456789", mark + sizeof kMark - 1) == std::string::npos;
}

const CRExclusionRules& CRCompressionEligibility::rules() const
{
    // The pointers in Services are not owned, so the objects behind them must outlive this one.
    return services_.rules ? *services_.rules : CRExclusionRules::sharedExclusionRules();
}

const CRExclusionsProcessor& CRCompressionEligibility::user() const
{
    return services_.user ? *services_.user : CRExclusionsProcessor::sharedExclusionsProcessor();
}

bool CRCompressionEligibility::excludedByRules(const std::string& path) const
{
    const std::string own = CRRealFolderMap::shared().ownPathFor(path);
    return rules().mustExcludePath(own) || user().isExcluded(own);
}

BVCompressedFileCheck::Kind CRCompressionEligibility::kindOf(const std::string& path, bool lookForStrippedCopy)
{
    // The path may have changed since its lstat: O_NOFOLLOW refuses a link put in its place, and
    // O_NONBLOCK keeps a FIFO from blocking the open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    BVCompressedFileCheck::Result checked;
    const bool known = fd >= 0 && ::fstat(fd, &st) == 0 &&
                       BVCompressedFileCheck::check(fd, st, checked, lookForStrippedCopy) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    // Unreadable: judged as before, by the markers alone.
    return known ? checked.kind : BVCompressedFileCheck::Kind::Plain;
}

CRCompressionEligibility::Reason CRCompressionEligibility::examineFile(const char* path, struct stat& st) const
{
    CRClock& clock = CRClock::current();
    if (S_ISREG(st.st_mode)) {
        for (;;) {
            const double t = CRUtil::timeIntervalSinceTime(st.st_ctim.tv_sec);
            if (t >= kFileSettleTime) {
                break;
            }
            // A file changed 4 s ago sleeps round(15.5 - 4) = 12 s. A change time in the future
            // counts as age 0, giving 16 s. The status is then read anew, so a further change in
            // the meantime starts another wait.
            clock.sleepFor(std::round(kFileSettleTime + 0.5 - std::max(t, 0.0)));
            if (::lstat(path, &st) != 0) {
                return Reason::Vanished;
            }
        }
    }
    // Other kinds skip the wait and end here, as does a path that stopped being a regular file
    // while it was waited for.
    if (!S_ISREG(st.st_mode)) {
        return Reason::NotRegular;
    }
    const std::string s(path);
    HFSFileLayer& files = HFSFileLayer::current();
    HFSFileLayer::Status layered;
    if (files.status(s, layered, false) != 0) {
        return Reason::Vanished;
    }
    // A callback, so that the compressor is asked only when a test gets as far as needing the
    // answer.
    const auto inProcess = [&] {
        return services_.isFileInProcess ? services_.isFileInProcess(s)
                                         : CRCompressor::sharedCompressor().isFileInProcess(s);
    };
    // Repairs are the owner's, and never of a replacement being built or of
    // a file the compressor holds.
    const auto mayRepair = [&] { return !isReplacementFileName(s) && st.st_uid == ::getuid() && !inProcess(); };
    if (layered.hasResourceFork) {
        // What the bytes hold now: a program that does not know the layout
        // may have written them.
        const Kind kind = kindOf(s, false);
        if (kind == Kind::Damaged) {
            return Reason::Damaged;
        }
        // If repair is not allowed, the file falls through: with the flag it ends as Compressed,
        // without it as HasForkOrHeader.
        if ((kind == Kind::Appended || kind == Kind::Rewritten || kind == Kind::StrippedCopy) && mayRepair()) {
            return Reason::ChangedOutside;
        }
    }
    if (layered.hasResourceFork && !(layered.flags & HFSFileLayer::kUFCompressed)) {
        // An image without the flag: a swap cut short, unless it is the
        // replacement still being built, or a file the compressor holds.
        const bool hasHeader =
            files.getAttribute(s, CRExtendedAttributesHelper::kDecmpfsAttribute, nullptr, false) == 0;
        if (hasHeader && mayRepair()) {
            return Reason::Interrupted;
        }
        return Reason::HasForkOrHeader;
    }
    // Before the size: a compressed file's data fork is empty here.
    if (layered.flags & HFSFileLayer::kUFCompressed) {
        return Reason::Compressed;
    }
    // A copy that lost its attributes is usually smaller than the smallest
    // file worth compressing: looked for before the size.
    if (layered.st.st_size >= kSmallestImage && kindOf(s, true) == Kind::StrippedCopy && mayRepair() &&
        st.st_nlink == 1 && ::access(path, W_OK) == 0 && !excludedByRules(s)) {
        // Reached only when the file could also be rewritten: owned, writable, without other links
        // and not excluded. A stripped copy that fails one of these goes on through the tests
        // below like any plain file.
        return Reason::StrippedCopy;
    }
    // 4095 bytes is too small, 4096 goes on.
    if (layered.st.st_size < kMinimumSize) {
        return Reason::TooSmall;
    }
    if (CRExtendedAttributesHelper::isUncompressableAttributeValidAt(s, st, true)) {
        return Reason::MarkedUncompressable;
    }
    if (layered.hasResourceFork ||
        files.getAttribute(s, CRExtendedAttributesHelper::kDecmpfsAttribute, nullptr, false) == 0) {
        // Forks were dealt with above, so what ends here is a header on a file with neither fork
        // nor flag.
        return Reason::HasForkOrHeader;
    }
    if (const auto signature = CRExtendedAttributesHelper::compressionSignatureAtPath(s)) {
        const double age = clock.now() - signature->lastCompressed();
        // Under 12 hours the file is skipped whatever its size; up to seven days only if its size
        // is still the recorded one. Compressed two days ago (172800 s) with the same size, it
        // counts as unchanged; after eight days (691200 s) it goes on to the next tests.
        if (age < kRecentCompression) {
            return Reason::RecentlyCompressed;
        }
        if (signature->uncompressedSize() == uint64_t(layered.st.st_size) && age <= kUnchangedCompression) {
            return Reason::UnchangedSinceCompression;
        }
    }
    if (st.st_uid != ::getuid()) {
        return Reason::NotOwner;
    }
    if (::access(path, W_OK) != 0) {
        return Reason::NotWritable;
    }
    const size_t slash = s.find_last_of('/');
    // "f" gives ".", "/f" gives "/" and "/a/f" gives "/a".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : s.substr(0, slash);
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        return Reason::FolderNotWritable;
    }
    if (!CRUtil::processGroupsInclude(st.st_gid)) {
        return Reason::NotInGroup;
    }
    if (st.st_nlink > 1) {
        return Reason::HardLinks;
    }
    if (isReplacementFileName(s)) {
        return Reason::ReplacementFile;
    }
    // Uses the status refreshed by the settle wait, so a change made during the wait is taken into
    // account.
    if (CRFailedFiles::shared().hasFailed(st, clock.now())) {
        return Reason::FailedBefore;
    }
    if (inProcess()) {
        return Reason::InProcess;
    }
    // Exclusions name folders by their own paths, not the real ones.
    const std::string own = CRRealFolderMap::shared().ownPathFor(s);
    // The built-in rules come first, so a file excluded by both is reported as excluded by a rule.
    if (rules().mustExcludePath(own)) {
        return Reason::ExcludedByRule;
    }
    if (user().isExcluded(own)) {
        return Reason::ExcludedByUser;
    }
    // Compares the first two characters of the last component: "/a/._b" matches, "/a/.b" does not.
    if (s.compare(slash == std::string::npos ? 0 : slash + 1, 2, "._") == 0) {
        return Reason::AppleDouble;
    }
    return Reason::Eligible;
}
