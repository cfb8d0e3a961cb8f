#pragma once

#include <QWidget>

class QPushButton;

// The choices of the profile-picture field, as a sheet over the bottom of
// the window: take a photo, choose one, and remove the current one while a
// picture is shown.
class ImagePickerSheet final : public QWidget {
    Q_OBJECT

public:
    enum class Choice { TakePhoto, ChooseFromGallery, RemovePhoto };

    ImagePickerSheet(QWidget* window, bool offerRemove);

    // The entry for a choice; null when the sheet does not offer it.
    QPushButton* entry(Choice choice) const;
    void dismiss();

signals:
    void chosen(ImagePickerSheet::Choice choice);
    void dismissed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QPushButton* addEntry(Choice choice, const QString& title, const QString& subtitle);
    void choose(Choice choice);
    void place();
    void refreshIcons();

    QWidget* m_panel;
    QPushButton* m_close = nullptr;
    QPushButton* m_takePhoto = nullptr;
    QPushButton* m_gallery = nullptr;
    QPushButton* m_remove = nullptr;
    bool m_done = false;
};
