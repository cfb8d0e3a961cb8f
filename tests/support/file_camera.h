#pragma once

// A camera for machines that have none: it "takes" a file the test made.
// Its picture is a still frame, its photo or video a copy of the file,
// written where the page asks.

#include "platform/camera.h"
#include "platform/platform_error.h"

#include <QColor>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QStringList>
#include <QTimer>

#include <memory>

namespace yorv::test {

using yorv::platform::CameraCapture;

// What the stand-in camera did, for the test to look at.
struct CameraLog {
    int starts = 0;
    int stops = 0;
    QStringList written;
};

// One use of the stand-in camera.
class FileCapture final : public CameraCapture {
public:
    FileCapture(Mode mode, QString source, std::shared_ptr<CameraLog> log, QString failure)
        : m_mode(mode), m_source(std::move(source)), m_log(std::move(log)), m_failure(std::move(failure))
    {
    }

    void start() override
    {
        ++m_log->starts;
        if (!m_failure.isEmpty())
            throw yorv::platform::PlatformError(m_failure.toStdString());
        QImage still(640, 480, QImage::Format_RGB32);
        still.fill(QColor(0x2e, 0x7d, 0x32));
        QPainter painter(&still);
        painter.setBrush(QColor(0xff, 0xeb, 0x3b));
        painter.drawEllipse(QPoint(320, 240), 150, 150);
        painter.end();
        emit frame(still);
    }
    void capture(const QString& path) override
    {
        m_path = path;
        if (m_mode == Mode::Video) {
            QTimer::singleShot(0, this, [this] {
                m_recording = true;
                emit recordingChanged(true);
            });
            return;
        }
        QTimer::singleShot(0, this, [this] { finish(); });
    }
    void stopRecording() override
    {
        QTimer::singleShot(0, this, [this] {
            m_recording = false;
            emit recordingChanged(false);
            finish();
        });
    }
    bool isRecording() const override { return m_recording; }
    void stop() override { ++m_log->stops; }

private:
    void finish()
    {
        QFile::remove(m_path);
        if (!QFile::copy(m_source, m_path)) {
            emit failed(QStringLiteral("could not write ") + m_path);
            return;
        }
        m_log->written.append(m_path);
        emit captured(m_path);
    }

    Mode m_mode;
    QString m_source;
    std::shared_ptr<CameraLog> m_log;
    QString m_failure;
    QString m_path;
    bool m_recording = false;
};

class FileCamera final : public yorv::platform::Camera {
public:
    bool hasCamera() const override { return listed; }
    std::unique_ptr<CameraCapture> createCapture(CameraCapture::Mode mode) override
    {
        return std::make_unique<FileCapture>(mode, mode == CameraCapture::Mode::Photo ? photo : video, log, failure);
    }

    bool listed = true;
    QString photo;
    QString video;
    QString failure;
    std::shared_ptr<CameraLog> log = std::make_shared<CameraLog>();
};

} // namespace yorv::test
