#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include "platform/file_selection.h"
#include "services/media/camera_service.h"
#include "widgets/composer/video_pick_flow.h"
#include "widgets/image_picker/line_icons.h"
#include "widgets/modal_sheet.h"

#include <functional>

class QLayout;
class QToolButton;

// The preview pages the composer's screen lends the composer: each opens its
// page over the context and returns it, and the page calls send with what
// the user sends. A missing page previews nothing.
struct AttachmentPreviews {
    using Send = std::function<void(QString path)>;
    using SendDocument = std::function<void(QString path, QString fileName, QString mimeType)>;

    std::function<QWidget*(QWidget* context, QString path, Send send)> image;
    std::function<QWidget*(QWidget* context, VideoPreviewChoice choice, Send send)> video;
    std::function<QWidget*(QWidget* context, QString path, QString fileName, QString mimeType, qint64 size,
                           SendDocument send)>
        document;
};

// The composer's attachment flow for pictures and documents: the sheet with
// its three tiles and the photo and video sub-sheets, the file dialogs, the
// size limits, the preview pages, and the hand-over of what the preview
// sends. A file that vanished or cannot be read by then sends nothing and
// says so.
class AttachmentPicker : public QObject {
    Q_OBJECT

public:
    static constexpr qint64 kMegabyte = 1048576;
    static constexpr qint64 kImageLimit = 10 * kMegabyte;
    static constexpr qint64 kDocumentLimit = 10 * kMegabyte;
    // A picked photo goes as a JPEG of at most this side, at this quality.
    static constexpr int kPickedImageSide = 1280;
    static constexpr int kPickedImageQuality = 80;

    struct Handlers {
        std::function<void(QString path)> sendImage;
        std::function<void(QString path, QString fileName, QString mimeType)> sendDocument;
        std::function<void(QString path)> sendVideo;
        std::function<void(QString text)> notice;
        AttachmentPreviews previews;
    };

    // A sheet is never wider than this.
    static constexpr int kSheetMaxWidth = 640;

    AttachmentPicker(QWidget* composer, Handlers handlers);
    ~AttachmentPicker() override;

    // The sheet at the foot of the window, under the composer; it goes with
    // the composer. A click outside it or Escape closes it.
    void showSheet();
    void pickImage();
    void pickVideo();
    void pickDocument();
    // A picked or shared file on its way to its preview. A picked photo is
    // first fitted within 1280 × 1280 as a JPEG of quality 80 (off the
    // interface thread), and that copy is what is checked, previewed and
    // sent; a copy the user did not send is removed.
    void handleImage(const QString& path, bool shared);
    // Checked, compressed when above 1 MB, then previewed.
    void handleVideo(const QString& path, bool shared);
    void handleDocument(const QString& path, const QString& fileName, const QString& mimeType, bool shared);

signals:
    // A picked photo's fitted copy was written (tests wait for it).
    void pickedImageFitted(const QString& path);

private:
    // removeSource: the file is ours (the camera's) and goes once fitted.
    static QCoro::Task<void> fitPickedImage(QPointer<AttachmentPicker> self, QString path, bool removeSource);
    // The size check and the preview; ownedCopy: the file is ours to remove
    // when nothing is sent.
    void previewImage(const QString& path, bool shared, bool ownedCopy);
    struct SheetTile {
        LineIcon icon;
        QString label;
        std::function<void()> run;
        // Said under the label and to a screen reader; a tile that cannot
        // work is disabled.
        QString note{};
        bool enabled = true;
    };
    // "Camera" or "Record": disabled with "No camera found" while the
    // system lists none, else the capture page.
    SheetTile cameraTile(LineIcon icon, const QString& label, CameraService::Mode mode);
    void takeWithCamera(CameraService::Mode mode);
    void makeSheet(const QString& title, const QList<SheetTile>& tiles);
    QLayout* sheetHeader(ModalSheet* sheet, const QString& title);
    QToolButton* sheetTile(ModalSheet* sheet, const SheetTile& tile);
    // The copy goes when its preview closes without sending it.
    void removeWhenClosedUnsent(QWidget* preview, const QString& path);
    void closeSheet();
    // The file dialogs of the platform: a file of the given types, or one of
    // any type (documents).
    enum class FileDialog { selection, anyFile };
    // What a picking flow says when no dialog can open.
    struct PickFailure {
        QString line;
        QString text;
    };
    void chooseFile(FileDialog dialog, const QString& title, const QString& filter, PickFailure failure,
                    std::function<void(QString)> chosen);
    static QCoro::Task<void> runFileDialog(QPointer<AttachmentPicker> self, FileDialog dialog,
                                           yorv::platform::FileChoice choice, PickFailure failure,
                                           std::function<void(QString)> chosen);
    void tooLarge(const QString& title, const QString& body);
    // False, after telling the user, when the file is gone or unreadable.
    bool stillReadable(const QString& path);
    // A failure of a flow: its line (an error when it begins "❌", else a
    // debug line) with the reason, and the notice for the user.
    void failWith(const QString& line, const QString& reason, const QString& text);

    QPointer<QWidget> m_composer;
    Handlers m_handlers;
    QPointer<ModalSheet> m_sheet;
};
