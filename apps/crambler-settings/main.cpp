// crambler-settings: the settings window of the helper.

#include <QApplication>

#include "DistributedNotificationCenter.h"
#include "Pictures.h"
#include "SettingsWindow.h"

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("crambler-settings"));
    const QStringList arguments = QApplication::arguments();
    if (arguments.size() == 3 && arguments[1] == QLatin1String("--render-pictures")) {
        return renderPictures(arguments[2]);
    }
    SettingsWindow window(DistributedNotificationCenter::defaultCenter());
    window.show();
    return application.exec();
}
