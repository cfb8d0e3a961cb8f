/*
 * Reaches the platform's camera plugin for the composer and names new capture files. The plugin is
 * looked up in the registry on each call and nothing is kept here, so one registered later is
 * found by the next call. Without a plugin the answers are false and a null capture.
 */
#include "services/media/camera_service.h"

#include "utils/logger.h"

#include "platform/app_folders.h"
#include "platform/platform_registry.h"

#include <QDateTime>
#include <QDir>
#include <QFile>

#include <exception>

namespace {

std::shared_ptr<yorv::platform::Camera> camera()
{
    return yorv::platform::PlatformRegistry::instance().get<yorv::platform::Camera>();
}

} // namespace

bool CameraService::hasCamera()
{
    const auto service = camera();
    if (!service)
        return false;
    // A failing plugin counts as no camera here, while createCapture lets its exception through to
    // the caller.
    try {
        return service->hasCamera();
    } catch (const std::exception& error) {
        Logger::warning(QStringLiteral("⚠️ Cameras could not be listed: ") + QString::fromUtf8(error.what()));
        return false;
    }
}

std::unique_ptr<yorv::platform::CameraCapture> CameraService::createCapture(Mode mode)
{
    const auto service = camera();
    return service ? service->createCapture(mode) : nullptr;
}

QString CameraService::newCapturePath(Mode mode)
{
    const QDir folder(yorv::platform::AppFolders::temporaryDir());
    const QString stem = (mode == Mode::Photo ? QStringLiteral("camera_photo_") : QStringLiteral("camera_video_"))
                         + QString::number(QDateTime::currentMSecsSinceEpoch());
    const QString extension = mode == Mode::Photo ? QStringLiteral(".jpg") : QStringLiteral(".mp4");
    QString path = folder.filePath(stem + extension);
    // Two captures in one millisecond share a stem: when camera_photo_1000.jpg exists,
    // camera_photo_1000_1.jpg is tried, then _2. No file is made here.
    for (int n = 1; QFile::exists(path); ++n)
        path = folder.filePath(stem + QLatin1Char('_') + QString::number(n) + extension);
    return path;
}
