#pragma once

#include "utils/image_file_loader.h"
#include "widgets/overlay_page.h"

#include <QCoroTask>
#include <QDateTime>
#include <QPointer>
#include <QString>

class ChatSnackBar;
class WaitingDialog;
class ZoomableImageView;

// A received or sent picture full size on black: pan and zoom, and a
// download button that saves it to the Downloads folder.
class FullImageView : public OverlayPage {
    Q_OBJECT

public:
    // A peer's picture is shown and saved only when it is one of the
    // formats taken from peers.
    FullImageView(QWidget* context, QString imagePath, QString caption, QDateTime createdAt,
                  PictureOrigin origin = PictureOrigin::Own);

    ZoomableImageView* imageView() const { return m_image; }
    // The snack bar's text while one shows, else "".
    QString noticeText() const;
    bool isSaving() const { return m_saving; }

    // The download button: a wait that cannot be dismissed while the
    // picture is read and written off the interface thread, then a snack bar.
    void saveImageToGallery();

signals:
    void saveFinished(bool ok);

private:
    static QCoro::Task<void> runSave(QPointer<FullImageView> self, QString path, QDateTime createdAt,
                                     PictureOrigin origin);
    void finishSave(bool ok, const QString& text);

    QString m_path;
    QDateTime m_createdAt;
    PictureOrigin m_origin = PictureOrigin::Own;
    ZoomableImageView* m_image = nullptr;
    ChatSnackBar* m_snackBar = nullptr;
    QPointer<WaitingDialog> m_savingDialog;
    bool m_saving = false;
};
