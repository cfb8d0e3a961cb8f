#pragma once

#include <QPixmap>
#include <QWidget>

class QVariantAnimation;

// A window's old look laid over it and faded out, so that a change of theme
// blends into the new one over 200 ms instead of switching at once. It lets
// every pointer event through and removes itself when the fade ends.
class ThemeCrossFade final : public QWidget {
    Q_OBJECT

public:
    static constexpr int kDurationMs = 200;

    // Takes the snapshot of the window as it looks now and starts the fade.
    explicit ThemeCrossFade(QWidget* window);

    // One fade over each visible window, taken before the theme changes.
    static void overVisibleWindows();

    double opacity() const { return m_opacity; }
    QVariantAnimation* fade() const { return m_fade; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_snapshot;
    double m_opacity = 1.0;
    QVariantAnimation* m_fade;
};
