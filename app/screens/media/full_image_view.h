#pragma once

#include "widgets/overlay_page.h"

#include <QDateTime>
#include <QString>

class QLabel;
class ZoomableImageView;

// A received or sent picture full size on black: pan and zoom, and a
// download button that saves it to the Downloads folder.
class FullImageView : public OverlayPage {
    Q_OBJECT

public:
    FullImageView(QWidget* context, QString imagePath, QString caption, QDateTime createdAt);

    ZoomableImageView* imageView() const { return m_image; }
    QString noticeText() const;

private:
    void saveToDownloads();

    QString m_path;
    QDateTime m_createdAt;
    ZoomableImageView* m_image = nullptr;
    QLabel* m_notice = nullptr;
};
