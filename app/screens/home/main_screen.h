#pragma once

#include <QPointer>
#include <QWidget>

class DesktopLayout;
class PageNavigator;
class ChatListScreen;
class QVBoxLayout;

// The home: the two panes when the window is wide enough, otherwise the
// conversation list alone on a page stack. Crossing the breakpoint swaps
// the two, and the two panes start without a selection again.
class MainScreen : public QWidget {
    Q_OBJECT
public:
    explicit MainScreen(QWidget* parent = nullptr);
    ~MainScreen() override;

    bool isShowingDesktopLayout() const { return m_desktop != nullptr; }
    // Null in the other layout.
    DesktopLayout* desktopLayout() const { return m_desktop; }
    PageNavigator* navigator() const { return m_navigator; }
    // The list of whichever layout is shown.
    ChatListScreen* chatListScreen() const;

signals:
    void layoutChanged(bool desktop);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuild();
    void watchWindow();

    QVBoxLayout* m_layout;
    QPointer<DesktopLayout> m_desktop;
    QPointer<PageNavigator> m_navigator;
    QPointer<QWidget> m_watchedWindow;
    bool m_built = false;
};
