#pragma once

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
    FullImageView(QWidget* context, QString imagePath, QString caption, QDateTime createdAt);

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
    static QCoro::Task<void> runSave(QPointer<FullImageView> self, QString path, QDateTime createdAt);
    void finishSave(bool ok, const QString& text);

    QString m_path;
    QDateTime m_createdAt;
    ZoomableImageView* m_image = nullptr;
    ChatSnackBar* m_snackBar = nullptr;
    QPointer<WaitingDialog> m_savingDialog;
    bool m_saving = false;
};
