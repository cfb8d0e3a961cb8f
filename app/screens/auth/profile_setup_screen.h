#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class AvatarService;
class BusySpinner;
class ImagePickerWidget;
class QLabel;
class QPushButton;

namespace yorv::backend {
class SupabaseClient;
}

// The last step after an account was created here: an optional profile
// picture. "Next" uploads it, if any, and always ends the step.
class ProfileSetupScreen final : public QWidget {
    Q_OBJECT

public:
    // Null client means the process-wide one.
    explicit ProfileSetupScreen(std::function<void()> onComplete, yorv::backend::SupabaseClient* client = nullptr,
                                QWidget* parent = nullptr);
    ~ProfileSetupScreen() override;

    std::optional<QString> selectedImage() const { return m_selectedImage; }
    bool isSaving() const { return m_isSaving; }
    QString hintText() const;
    // What "Next" shows: "Next", or "Saving..." beside the spinner.
    QString buttonText() const;
    bool isNextEnabled() const;
    ImagePickerWidget* picker() const { return m_picker; }
    // Shown in "Next" while saving, in white.
    BusySpinner* savingSpinner() const { return m_nextSpinner; }

    // "Next".
    QCoro::Task<void> saveAndContinue();

signals:
    void saveFinished();

private:
    void onImageSelected(std::optional<QString> file);
    void refresh();

    std::function<void()> m_onComplete;
    QPointer<yorv::backend::SupabaseClient> m_client;
    std::shared_ptr<AvatarService> m_avatarService;
    std::optional<QString> m_selectedImage;
    bool m_isSaving = false;

    ImagePickerWidget* m_picker = nullptr;
    QLabel* m_hint = nullptr;
    QPushButton* m_next = nullptr;
    BusySpinner* m_nextSpinner = nullptr;
    QLabel* m_savingText = nullptr;
};
