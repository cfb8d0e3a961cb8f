#pragma once

#include <QCoroTask>
#include <QImage>
#include <QString>

#include <memory>

// A picture the user picked, as a picker hands it on: fitted within the
// picker's bound and encoded again as JPEG into a file of the application's
// own temporary folder under a unique name. The file goes with the object.
class PickedImage {
public:
    PickedImage(QString path, QImage preview);
    ~PickedImage();
    PickedImage(const PickedImage&) = delete;
    PickedImage& operator=(const PickedImage&) = delete;

    const QString& path() const { return m_path; }
    // Decoded for showing, no larger than needed to cover the asked side.
    const QImage& preview() const { return m_preview; }

private:
    QString m_path;
    QImage m_preview;
};

// A prepared pick, or why the file was refused.
struct PreparedPick {
    std::shared_ptr<PickedImage> image;
    QString error;

    bool ok() const { return image != nullptr; }
};

// A picked picture fitted within maxSide and written as a JPEG of that
// quality into a uniquely named file of the application's temporary
// folder, off the interface thread; its path, or why not.
struct FittedCopy {
    QString path;
    QString error;

    bool ok() const { return error.isEmpty(); }
};
QCoro::Task<FittedCopy> fitIntoTemporaryFile(QString chosenFile, int maxSide, int quality);

// Decodes the chosen file under the loader's guards, fits it, writes the
// JPEG and decodes a preview of previewSide, all off the interface thread.
QCoro::Task<PreparedPick> preparePick(QString chosenFile, int maxSide, int quality, int previewSide);
