#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CRError.h"

// What the file manager keeps of a file and puts back on its replacement.
struct BVFileAttributes {
    uid_t owner = 0;
    gid_t group = 0;
    mode_t permissions = 0;  // permission bits, setuid/setgid/sticky included
    struct timespec accessTime {};
    struct timespec modificationTime {};
};

// File-manager operations of the engine: temporary and replacement files,
// extended attributes carried over, and a file's attribute dictionary.
class BVFileManager {
public:
    // A new, empty, uniquely named "BVT-tmp.XXXXXX" in the temporary folder,
    // open for reading and writing by the owner only; empty and fd -1 on failure.
    static std::string createTemporaryFile(int* fd);
    // A new file without a name in the temporary folder, for an image that
    // only this process reads: a killed process leaves nothing. Answers errno.
    static int createUnnamedTemporaryFile(int& fd);

    // Where the replacement for a path goes: the user's private folder in the
    // temporary folder (privateTemporaryFolder), or beside the file when
    // that folder cannot be had or lies on another mount than the file (a
    // rename cannot cross mounts, even of one volume). The same path always
    // gives the same name.
    static std::string getTemporaryFileNameBasedOnExistingPath(const std::string& path);
    // "crambler-<uid>" in the temporary folder: made 0700, and used only
    // while it is this user's own folder that nobody else can enter, in a
    // temporary folder where others cannot rename it away (sticky, or open
    // to nobody else). A swap leaves the file's former contents under its
    // replacement name for an instant, and a crash for longer: nobody else
    // may read them there, nor decide by a name planted first whether our
    // work succeeds. Empty when no such folder can be had.
    static std::string privateTemporaryFolder();
    // Where the replacement of a path went before the private folder: right
    // in the temporary folder. Looked at by the recovery only, for what an
    // older version left, and only for files of this user.
    static std::string formerSharedReplacementName(const std::string& path);
    static uint32_t stablePathHash(const std::string& path);
    // Where a file displaced by a swap without name exchange waits until the
    // swap is committed: beside the replacement's name.
    static std::string displacedNameFor(const std::string& replacementName);
    // The folder holding path: "." for a bare name, "/" for one at the root.
    static std::string folderOf(const std::string& path);
    // Whether a name is one the engine gives its replacement files
    // ("BVT-tmp-N", also beside a file as "<name>.BVT-tmp-N"), or their
    // displaced files ("...-former"): never a user's file to work on.
    static bool isReplacementName(const std::string& path);

    // A replacement for the file whose replacement name is given: made
    // without a name in that name's folder where the file system allows,
    // else under the name itself (see createReplacementFile). named tells
    // which. Answers errno.
    static int createReplacement(const std::string& replacementName, mode_t mode, int& fd, bool& named);
    // The same, with the new file's status once made (mode and all).
    static int createReplacement(const std::string& replacementName, mode_t mode, int& fd, bool& named,
                                 struct stat& status);
    // Gives an unnamed replacement its name, clearing a leftover of ours
    // that is in the way.
    static int nameReplacement(int fd, const std::string& replacementName);

    // Moves a file that is not ours out of a temporary name to a name beside
    // the user's file that says what it is ("<file>.crambler-kept-N"), and
    // logs it. Answers the new path, or empty when it could not be moved.
    static std::string keepBesideFile(const std::string& from, const std::string& userFile, const char* why);

    // Creates a replacement file under a predictable name without ever
    // following or truncating something planted there: O_EXCL and
    // O_NOFOLLOW, locked like the file it replaces. A stale file of that name
    // is removed first only when it is a regular file of ours. Answers errno.
    // removeStale = false never removes what is there (for a file made under
    // its final name).
    static int createReplacementFile(const std::string& path, mode_t mode, int& fd, bool removeStale = true);
    // Whether the path holds a leftover replacement of this user's: a regular
    // file with one link, owned by the current user.
    static bool isOwnStaleReplacement(const std::string& path);
    // Removes such a leftover when no live process holds it locked.
    static bool removeIfAbandoned(const std::string& path);

    // Removes the image and replacement files ("BVT-tmp.XXXXXX",
    // "BVT-tmp-N") that a killed process left in the temporary folder and in
    // the private one: only regular files of ours that no live process
    // holds locked. Answers how many were removed.
    static int removeAbandonedTemporaryFiles();
    static int removeAbandonedFilesIn(const std::string& folder);

    static bool copyExtendedAttributesFrom(const std::string& source, const std::string& destination,
                                           const std::vector<std::string>& skipping = {});
    // The same from one open file to another.
    static bool copyExtendedAttributesBetweenDescriptors(int source, int destination,
                                                         const std::vector<std::string>& skipping = {});
    // The same for the names a listing of source found.
    static bool copyExtendedAttributesBetweenDescriptors(int source, int destination,
                                                         const std::vector<std::string>& names,
                                                         const std::vector<std::string>& skipping);

    static bool attributesOfItemAtPath(const std::string& path, BVFileAttributes& attributes,
                                       CRError* error = nullptr);
    static bool attributesOfDescriptor(int fd, BVFileAttributes& attributes);
    static BVFileAttributes attributesOfStatus(const struct stat& st);
    // Applied through a descriptor opened without following links.
    static bool setAttributes(const BVFileAttributes& attributes, const std::string& path, CRError* error = nullptr);
    // Owner and group first (a change clears setuid bits), then mode and
    // times; answers 0 or the errno of the first step that failed.
    static int applyAttributes(const BVFileAttributes& attributes, int fd);
    // The same for a file whose status the caller has just read (current):
    // the mode is set only where it differs, unless alwaysSetMode.
    static int applyAttributes(const BVFileAttributes& attributes, int fd, const struct stat& current,
                               bool alwaysSetMode = false);
};
