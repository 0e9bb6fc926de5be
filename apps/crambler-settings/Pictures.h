#pragma once

#include <QString>

// Pictures for the documentation: the settings window over a sample
// history and the status item's menu while compressing, rendered by the
// platform in use (offscreen in scripts/render-pictures.sh) into FOLDER as
// "settings-window.png" and "status-menu.png". Uses a temporary data folder
// of its own, never the user's. Returns the program's exit status.
int renderPictures(const QString& folder);
