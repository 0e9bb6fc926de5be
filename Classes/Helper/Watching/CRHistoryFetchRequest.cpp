/*
 * States each condition twice, as SQL for the stored rows and as a test on an entry in memory. The
 * two switches must agree, because the context fetches by the first and then filters stored and
 * unsaved entries by the second.
 */
#include "CRHistoryFetchRequest.h"

#include "CRHistoryEntry.h"

const char* CRHistoryFetchRequest::whereClause() const
{
    switch (kind_) {
    case Kind::allEntries:
        return "";
    case Kind::enabledFolders:
        return "enabled = 1";
    case Kind::folder:
        return "folder = ?1";
    case Kind::enabledFolder:
        return "folder = ?1 AND enabled = 1";
    }
    return "";
}

bool CRHistoryFetchRequest::matches(const CRHistoryEntry& entry) const
{
    switch (kind_) {
    case Kind::allEntries:
        return true;
    case Kind::enabledFolders:
        return entry.enabled();
    case Kind::folder:
        return entry.folder() == path_;
    case Kind::enabledFolder:
        return entry.enabled() && entry.folder() == path_;
    }
    return false;
}
