#pragma once

#include "widgets/image_picker/image_picker_sheet.h"
#include "widgets/image_picker/picked_image.h"

#include <QCoroTask>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

enum class ImageSource { Camera, Gallery };

// Carries the camera page's answer to the awaiting pick, which owns it, so
// an answer arrives even when the page goes away without a photo.
class PickedFileCarrier final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

signals:
    // Empty when nothing was taken.
    void done(const QString& path);
};

// The round profile-picture field: shows the chosen picture cut to the
// circle, or a camera with "Add photo"; a click offers taking, choosing or
// removing a picture. A pick is fitted within 800 × 800 and encoded again
// at quality 85 (a file that is no picture, or too large, is refused with
// the reason). It reports every change and uploads nothing.
class ImagePickerWidget final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kPickMaxSide = 800;
    static constexpr int kPickQuality = 85;

    using SelectionCallback = std::function<void(std::optional<QString>)>;
    // Asks for one picture; none when the user cancelled, an exception when
    // picking failed.
    using PickFunction = std::function<QCoro::Task<std::optional<QString>>(QWidget* parent, ImageSource source)>;

    ImagePickerWidget(SelectionCallback onImageSelected, std::optional<QString> initialImage = std::nullopt,
                      int size = 160, QWidget* parent = nullptr);

    // The desktop's picker: a file dialog for the gallery offering the
    // picture formats the image codec reads, opened without blocking the
    // event loop; the camera's page for a photo, as the composer takes one.
    static QCoro::Task<std::optional<QString>> platformPick(QWidget* parent, ImageSource source);
    // Replaces the desktop's picker (tests choose their file here).
    void setPickFunction(PickFunction pick) { m_pick = std::move(pick); }

    // The file now shown, whether or not it could be decoded.
    std::optional<QString> shownFile() const { return m_file; }
    // The prepared pick behind the shown file; null for the initial image.
    // Holding it keeps the file.
    std::shared_ptr<PickedImage> pickedImage() const { return m_picked; }
    // A decoded picture is drawn (not the placeholder).
    bool isShowingPicture() const { return !m_image.isNull(); }
    // The shown file is still being decoded.
    bool isLoading() const { return m_loading; }

    void openSheet();
    ImagePickerSheet* sheet() const { return m_sheet; }
    QCoro::Task<void> pickImage(ImageSource source);
    void removePhoto();

signals:
    // The shown file or its picture changed (also after a late decode).
    void pictureChanged();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QCoro::Task<void> loadShown(QString path);
    void reportFailure(const QString& error);
    void refreshAccessibility();
    int decodeSide() const;

    SelectionCallback m_onImageSelected;
    PickFunction m_pick;
    int m_size;
    std::optional<QString> m_file;
    std::shared_ptr<PickedImage> m_picked;
    QImage m_image;
    quint64 m_loadGeneration = 0;
    bool m_loading = false;
    QPointer<ImagePickerSheet> m_sheet;
};
