#include "plugins/url_launcher/desktop_file_opener.h"

#include "platform/file_privacy.h"

#include <QFileInfo>
#include <QUrl>

namespace yorv::plugins {

bool DesktopFileOpener::openFile(const QString& path)
{
    // Only existing local files: never an address that came from elsewhere.
    const QFileInfo file(path);
    if (!file.isFile())
        return false;
    // The application started here keeps the user's own mask, not ours.
    return platform::FilePrivacy::openWithDesktop(QUrl::fromLocalFile(file.absoluteFilePath()));
}

std::shared_ptr<platform::FileOpener> createSystemFileOpener()
{
    return std::make_shared<DesktopFileOpener>();
}

} // namespace yorv::plugins
