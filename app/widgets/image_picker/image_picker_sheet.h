#pragma once

#include "widgets/modal_sheet.h"

#include <QList>

#include <utility>

class IconBadge;
class QPushButton;
class QVBoxLayout;

// The choices for a profile picture, as a sheet over the bottom of the
// window: take a photo (disabled with "No camera found" where the system
// lists none), choose one, and remove the current one while there is one.
class ImagePickerSheet final : public ModalSheet {
    Q_OBJECT

public:
    enum class Choice { TakePhoto, ChooseFromGallery, RemovePhoto };
    // Titled: the onboarding field's sheet, a "Profile Picture" header with
    // a close button and a line of explanation under each entry. Sources:
    // profile editing's plain rows "Camera", "Gallery" and a red "Remove
    // Photo".
    enum class Style { Titled, Sources };

    ImagePickerSheet(QWidget* window, bool offerRemove, Style style = Style::Titled);

    // The entry for a choice; null when the sheet does not offer it.
    QPushButton* entry(Choice choice) const;

signals:
    void chosen(ImagePickerSheet::Choice choice);

protected:
    void changeEvent(QEvent* event) override;

private:
    void addHeader();
    QPushButton* addEntry(Choice choice, const QString& title, const QString& subtitle);
    void choose(Choice choice);
    void refreshIcons();
    // No camera is listed: "Take Photo" is offered disabled, saying so.
    void markNoCamera();

    QPushButton* m_close = nullptr;
    QPushButton* m_takePhoto = nullptr;
    QPushButton* m_gallery = nullptr;
    QPushButton* m_remove = nullptr;
    QVBoxLayout* m_takePhotoTexts = nullptr;
    QList<std::pair<Choice, IconBadge*>> m_badges;
    bool m_titled = true;
};
