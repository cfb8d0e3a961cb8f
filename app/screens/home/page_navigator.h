#pragma once

#include <QList>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <memory>

class QStackedLayout;

// A stack of pages for narrow windows: the first page stays, pages pushed
// over it cover it and go again with the back action (the app bar's back
// arrow, Escape, Alt+Left or the Back key).
class PageNavigator : public QWidget {
    Q_OBJECT
public:
    explicit PageNavigator(std::unique_ptr<QWidget> firstPage, QWidget* parent = nullptr);

    // The innermost navigator holding the view, or null.
    static PageNavigator* of(const QWidget* context);

    // Shows the page over the current one and takes it.
    void push(std::unique_ptr<QWidget> page);
    // Removes the top page (never the first one); false when there is none.
    bool pop(const QVariant& result = {});
    // Removes the page holding the view, with everything above it.
    bool popPage(const QWidget* pageOrChild, const QVariant& result = {});
    void popToFirst();

    int depth() const { return int(m_pages.size()); }
    QWidget* firstPage() const;
    QWidget* currentPage() const;
    // The pushed pages as given (not their frames), bottom to top.
    QList<QWidget*> pages() const;

signals:
    // After a page left; the page itself is deleted later.
    void popped(QWidget* page, const QVariant& result);
    void currentChanged(QWidget* page);

private:
    struct Entry {
        QPointer<QWidget> frame;
        QPointer<QWidget> page;
    };

    QWidget* frameFor(std::unique_ptr<QWidget> page);
    void removeTop(const QVariant& result);

    QStackedLayout* m_stack;
    QList<Entry> m_pages;
};
