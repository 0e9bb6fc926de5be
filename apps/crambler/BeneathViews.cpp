/*
 * Maps a path under a view to the real file beneath it and passes word of changed files back to
 * the views, both through the one shared CRRealFolderMap.
 */
#include "BeneathViews.h"

#include <unistd.h>

#include "CRRealFolderMap.h"
#include "ViewControlSocket.h"
#include "ViewMountState.h"

int BeneathViews::realPathOf(const std::string& canonical, std::string& real)
{
    real = canonical;
    const std::string view = ViewMountState::viewHolding(canonical);
    if (view.empty()) {
        return 0;
    }
    CRRealFolderMap& map = CRRealFolderMap::shared();
    // The descriptor is requested only while the view is not attached; later paths under it reuse
    // the attached one.
    if (!map.isAttached(view)) {
        int fd = -1;
        if (const int error = ViewControlSocket::receiveRealFolder(view, fd); error != 0) {
            return error;
        }
        map.attach(view, fd);
    }
    real = map.realPathFor(canonical);
    return 0;
}

void BeneathViews::tellChanged(const std::string& real)
{
    CRRealFolderMap::shared().tellViewOfChange(real);
}

void BeneathViews::tellChanged(const std::vector<std::string>& reals)
{
    CRRealFolderMap::shared().tellViewsOfChanges(reals);
}
