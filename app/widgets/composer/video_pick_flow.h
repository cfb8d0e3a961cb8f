#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

struct VideoCompressionResult;

// What the video preview is opened with: the file to send and, when a
// compression was tried and produced something, the two sizes in MB.
struct VideoPreviewChoice {
    QString path;
    std::optional<double> originalSizeMb;
    std::optional<double> compressedSizeMb;
};

// The road from a picked or shared video to its preview: the 100 MB limit,
// a check that the file is a video at all, compression above 1 MB under a
// wait that cannot be dismissed, and the fall-back to the original when the
// compression made nothing usable or nothing smaller.
class VideoPickFlow {
public:
    static constexpr qint64 kMegabyte = 1048576;
    static constexpr qint64 kVideoLimit = 100 * kMegabyte;
    static constexpr qint64 kCompressionThreshold = kMegabyte;

    struct Hooks {
        std::function<void(VideoPreviewChoice)> openPreview;
        std::function<void(QString title, QString body)> showDialog;
        std::function<void(QString text)> notice;
    };

    // Which file the preview gets once compression has ended.
    static VideoPreviewChoice choosePreview(const QString& sourcePath, double sourceSizeMb,
                                            const std::optional<VideoCompressionResult>& result, bool shared);

    // The whole flow; returns when it has ended. Dialogs appear only while
    // the composer lives.
    static QCoro::Task<void> run(QPointer<QWidget> composer, QString path, bool shared, Hooks hooks);

private:
    static QCoro::Task<std::optional<QString>> unreadableVideoReason(QString path);
    static QCoro::Task<VideoPreviewChoice> compressForPreview(QPointer<QWidget> composer, QString path,
                                                              double sizeMb, bool shared);
};
