/*
 * Keeps two lists in memory, path prefixes and file extensions, and tells whether a given path
 * falls under either. The constructor subscribes to the change messages before it reads the files,
 * so a change made in between is not missed. Each update builds a new list without the lock and
 * swaps one pointer under it. A query copies that pointer under the same lock and then scans its
 * copy, so slow file reading does not hold up the queries. Folders are tried before extensions,
 * and the first match is returned as text.
 */
#include "CRExclusionsProcessor.h"

#include <QString>

#include "CRMessageNames.h"
#include "CRUtil.h"
#include "DistributedNotificationCenter.h"
#include "PropertyList.h"
#include "StringAdditions.h"

namespace {

std::string lowercase(const std::string& text)
{
    // Lowering goes through QString so that letters outside ASCII change too. Bytes that are not
    // valid UTF-8 are replaced on the way, so the result serves for comparing and not for opening
    // a file.
    return QString::fromUtf8(text.data(), qsizetype(text.size())).toLower().toStdString();
}

std::optional<std::vector<std::string>> readList(const std::string& path)
{
    if (path.empty()) {
        return std::nullopt;
    }
    const auto file = PropertyList::readFile(path);
    return file ? file->strings() : std::nullopt;
}

}  // namespace

CRExclusionsProcessor& CRExclusionsProcessor::sharedExclusionsProcessor()
{
    static CRExclusionsProcessor* processor =
        new CRExclusionsProcessor(CRUtil::pathToExclusionPathsFile(), CRUtil::pathToExclusionExtensionsFile(),
                                  &DistributedNotificationCenter::defaultCenter());
    return *processor;
}

CRExclusionsProcessor::CRExclusionsProcessor(std::string pathsFile, std::string extensionsFile,
                                             DistributedNotificationCenter* center)
    : pathsFile_(std::move(pathsFile)), extensionsFile_(std::move(extensionsFile)), center_(center)
{
    if (center_) {
        // The message's content is not read: the file is.
        pathsToken_ = center_->addObserver(QString::fromLatin1(CRMessageNames::kExcludedPaths),
                                           [this](const QString&, const QVariantMap&) { excludedPathsUpdate(); });
        extensionsToken_ = center_->addObserver(QString::fromLatin1(CRMessageNames::kExcludedExtensions),
                                                [this](const QString&, const QVariantMap&) {
                                                    excludedExtensionsUpdate();
                                                });
    }
    readFiles();
}

CRExclusionsProcessor::~CRExclusionsProcessor()
{
    // The two callbacks capture this, so both must be gone from the center before the object is.
    if (center_) {
        center_->removeObserver(pathsToken_);
        center_->removeObserver(extensionsToken_);
    }
}

void CRExclusionsProcessor::readFiles()
{
    excludedPathsUpdate();
    excludedExtensionsUpdate();
}

void CRExclusionsProcessor::excludedPathsUpdate()
{
    // Stays null when the list cannot be read, and the swap below then drops the former list
    // instead of keeping stale entries.
    std::shared_ptr<const List> list;
    if (const auto entries = readList(pathsFile_)) {
        auto paths = std::make_shared<List>();
        for (const auto& entry : *entries) {
            // An empty entry would be a prefix of every path and exclude everything.
            if (!entry.empty()) {
                paths->push_back(stringByCanonicalizingPath(entry));
            }
        }
        list = std::move(paths);
    }
    // Declared after list, the lock is released first, so a former list that nobody else holds is
    // freed outside the mutex.
    std::lock_guard lock(mutex_);
    excludedPaths_.swap(list);
    // The old list goes when its last reader lets go of it.
}

void CRExclusionsProcessor::excludedExtensionsUpdate()
{
    std::shared_ptr<const List> list;
    if (const auto entries = readList(extensionsFile_)) {
        auto extensions = std::make_shared<List>();
        for (const auto& entry : *entries) {
            if (auto extension = normalizedExtension(entry)) {
                extensions->push_back(std::move(*extension));
            }
        }
        list = std::move(extensions);
    }
    std::lock_guard lock(mutex_);
    excludedExtensions_.swap(list);
}

std::optional<std::string> CRExclusionsProcessor::normalizedExtension(const std::string& entry)
{
    const std::string lowered = lowercase(entry);
    // Skips all leading dots, so "ISO", ".iso" and "..Iso" are each kept as ".iso", while "tar.gz"
    // becomes ".tar.gz" with its inner dot.
    const size_t start = lowered.find_first_not_of('.');
    if (start == std::string::npos) {
        return std::nullopt;  // empty, or dots only
    }
    // Built forwards into a new string: inserting the dot in front of the
    // string itself trips GCC's -Wrestrict at -O2 and above.
    std::string extension(1, '.');
    extension.append(lowered, start, std::string::npos);
    return extension;
}

std::shared_ptr<const CRExclusionsProcessor::List> CRExclusionsProcessor::excludedPaths() const
{
    std::lock_guard lock(mutex_);
    return excludedPaths_;
}

std::shared_ptr<const CRExclusionsProcessor::List> CRExclusionsProcessor::excludedExtensions() const
{
    std::lock_guard lock(mutex_);
    return excludedExtensions_;
}

bool CRExclusionsProcessor::isExcluded(const std::string& path) const
{
    return !exclusionMatchedForPath(path).empty();
}

std::string CRExclusionsProcessor::exclusionMatchedForPath(const std::string& path) const
{
    return exclusionMatchedForCanonicalPath(stringByCanonicalizingPath(path));
}

std::string CRExclusionsProcessor::exclusionMatchedForCanonicalPath(const std::string& canonical) const
{
    // The copied pointer keeps this list alive for the whole loop, even if an update swaps in
    // another one meanwhile.
    if (const auto paths = excludedPaths()) {
        for (const auto& excluded : *paths) {
            if (canonical.starts_with(excluded)) {
                return "folder " + excluded;
            }
        }
    }
    // The path is lowered once, and not at all when there is no extension to compare with. The
    // kept dot matters: ".iso" matches "/a/Disk.ISO" but not "/a/miso".
    if (const auto extensions = excludedExtensions(); extensions && !extensions->empty()) {
        const std::string lower = lowercase(canonical);
        for (const auto& extension : *extensions) {
            if (lower.ends_with(extension)) {
                return "extension " + extension;
            }
        }
    }
    return {};
}
