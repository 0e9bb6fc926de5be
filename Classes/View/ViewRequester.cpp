#include "ViewRequester.h"

#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace {

// The process's own groups, put back after each request. Taken once: a
// view never changes its own identity.
const std::vector<gid_t>& ownGroups()
{
    static const std::vector<gid_t> groups = [] {
        std::vector<gid_t> list(size_t(std::max(0, ::getgroups(0, nullptr))));
        const int n = ::getgroups(int(list.size()), list.data());
        list.resize(size_t(std::max(0, n)));
        return list;
    }();
    return groups;
}

// setgroups(2) for this thread alone: the C library's wrapper changes
// every thread of the process, and other threads serve other users.
void setThreadGroups(const std::vector<gid_t>& groups)
{
    ::syscall(SYS_setgroups, groups.size(), groups.data());
}

}  // namespace

bool ViewRequester::mayActForOthers() { return ::geteuid() == 0; }

ViewRequester::ViewRequester(fuse_req_t req)
{
    static const bool mayAct = mayActForOthers();
    const fuse_ctx* requester = fuse_req_ctx(req);
    if (!mayAct || !requester || (requester->uid == ::geteuid() && requester->gid == ::getegid())) {
        return;
    }
    ownGroups();
    std::vector<gid_t> groups(32);
    int n = fuse_req_getgroups(req, int(groups.size()), groups.data());
    if (n > int(groups.size())) {
        groups.resize(size_t(n));
        n = fuse_req_getgroups(req, int(groups.size()), groups.data());
    }
    // Groups that cannot be read (the process is gone): the user's own
    // group alone, never the view's.
    groups.resize(n > 0 && n <= int(groups.size()) ? size_t(n) : 0);
    setThreadGroups(groups);
    ::setfsgid(requester->gid);
    ::setfsuid(requester->uid);
    acting_ = true;
}

ViewRequester::~ViewRequester()
{
    if (!acting_) {
        return;
    }
    ::setfsuid(::geteuid());
    ::setfsgid(::getegid());
    setThreadGroups(ownGroups());
}
