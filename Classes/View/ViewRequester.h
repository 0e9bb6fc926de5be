#pragma once

#define FUSE_USE_VERSION 314
#include <fuse_lowlevel.h>

// For as long as it lives, the calling thread reaches the real files with
// the rights of the user who made the request (file-system user and group,
// and that user's groups), so that what another user creates through the
// view is that user's, and every refusal is the one the folder itself
// gives. Only a view running as root may act for others; otherwise, and
// for requests of the view's own user, nothing changes.
class ViewRequester {
public:
    explicit ViewRequester(fuse_req_t req);
    ~ViewRequester();
    ViewRequester(const ViewRequester&) = delete;
    ViewRequester& operator=(const ViewRequester&) = delete;

    // Whether this process can act for other users at all.
    static bool mayActForOthers();

private:
    bool acting_ = false;
};
