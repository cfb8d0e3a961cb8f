#pragma once

#include "platform/file_opener.h"

#include <QString>
#include <QStringList>

namespace yorv::test {

// Records every file it is asked to open, and says it opened it.
class RecordingFileOpener final : public yorv::platform::FileOpener {
public:
    bool openFile(const QString& path) override
    {
        opened.append(path);
        return true;
    }
    QStringList opened;
};

} // namespace yorv::test
