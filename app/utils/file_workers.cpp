#include "utils/file_workers.h"

#include <QThreadPool>

QThreadPool& fileWorkers()
{
    static QThreadPool pool;
    static const bool configured = [] {
        // Copies are bound by the disk: a couple at a time is enough.
        pool.setMaxThreadCount(2);
        pool.setObjectName(QStringLiteral("fileWorkers"));
        return true;
    }();
    Q_UNUSED(configured);
    return pool;
}
