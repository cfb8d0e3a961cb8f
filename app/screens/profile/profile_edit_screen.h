#pragma once

#include "widgets/image_picker/image_picker_widget.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class AvatarService;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class BusySpinner;
class PickedImage;
class ProfilePhoto;
class YorvAuthProvider;

// The signed-in user's profile: the display name and the user name shown
// read-only, and the photo, the one thing that can change. A picked photo
// (fitted within 512 × 512 at quality 80 into a copy of our own) stays on
// the device until Save; removing the photo takes effect at once. Leaving
// with a picked, unsaved photo asks first.
class ProfileEditScreen final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kPickMaxSide = 512;
    static constexpr int kPickQuality = 80;

    // Null service: one of its own over the process-wide backend client.
    // Null auth: the process-wide account state.
    explicit ProfileEditScreen(std::shared_ptr<AvatarService> avatarService = nullptr, YorvAuthProvider* auth = nullptr,
                               QWidget* parent = nullptr);
    ~ProfileEditScreen() override;

    // Replaces the desktop's picker (tests choose their file here).
    void setPickFunction(ImagePickerWidget::PickFunction pick) { m_pick = std::move(pick); }

    std::optional<QString> selectedImage() const { return m_selectedImage; }
    std::optional<QString> currentAvatarUrl() const { return m_currentAvatarUrl; }
    bool hasChanges() const { return m_hasChanges; }
    bool isSaving() const { return m_isSaving; }
    QPushButton* saveButton() const { return m_save; }
    // The picked photo is decoded and drawn.
    bool isShowingPickedPhoto() const;
    // A chosen file is being read and fitted.
    bool isPreparingPick() const;
    QString displayNameText() const;
    QString usernameText() const;

    void openPhotoSheet();
    QCoro::Task<void> pickImage(ImageSource source);
    QDialog* showRemoveAvatarDialog();
    QCoro::Task<void> removeAvatarImmediately();
    QCoro::Task<void> saveProfile();

    // The back action and the dialog's close ask here first: true lets the
    // page go; with unsaved changes it asks "Discard Changes?" and answers
    // false.
    Q_INVOKABLE bool requestLeave();

signals:
    void userDataLoaded();
    void saveFinished(bool succeeded);
    void removalFinished(bool succeeded);

protected:
    void changeEvent(QEvent* event) override;

private:
    QCoro::Task<void> loadUserData();
    void refresh();
    void refreshColors();
    QWidget* buildField(const QString& label, const QString& objectName, QLineEdit** field, const QString& leading);
    void postMessage(const QString& text, const QColor& colour);
    // Lets go of the picked photo (and its copy); the avatar shows again.
    void dropPicked();

    std::shared_ptr<AvatarService> m_avatarService;
    QPointer<YorvAuthProvider> m_auth;
    ImagePickerWidget::PickFunction m_pick;
    std::optional<QString> m_userId;
    std::optional<QString> m_selectedImage;
    std::shared_ptr<PickedImage> m_picked;
    quint64 m_pickGeneration = 0;
    std::optional<QString> m_currentAvatarUrl;
    bool m_isSaving = false;
    bool m_hasChanges = false;

    ProfilePhoto* m_photo = nullptr;
    QLineEdit* m_displayName = nullptr;
    QLineEdit* m_username = nullptr;
    QPushButton* m_save = nullptr;
    BusySpinner* m_saving = nullptr;
    QList<QLabel*> m_fieldLabels;
};
