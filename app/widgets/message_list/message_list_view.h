#pragma once

#include "database/tables/messages.h"

#include <QList>
#include <QStringList>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class DatabaseService;
struct MessageActionContext;
class MessageItemDelegate;
class MessageItemView;
class MessageListModel;
class QLabel;
class QScrollBar;
class QStackedWidget;

// The message area of a conversation: loading, error and empty states, and
// the list of messages newest at the bottom over a model with a painted
// delegate, with day separators and the floating date header.
class MessageListView : public QWidget {
    Q_OBJECT

public:
    // Opens an address in the user's browser; true when it was handed over.
    using UrlOpener = std::function<bool(const QUrl&)>;

    enum class State { Loading, Error, Empty, List };

    explicit MessageListView(QWidget* parent = nullptr);
    ~MessageListView() override;

    void setCurrentUserId(const QString& userId);
    // Every row at once (any order). Rows are matched by id, so an added or
    // changed row updates the model in place.
    void setMessages(const QList<Message>& rows);
    // Stored rows that joined or changed and ids of stored rows that left.
    void applyStoredChanges(const QList<Message>& upserted, const QStringList& removed);
    // The outgoing entries not stored yet.
    void setPendingEntries(const QList<Message>& entries);
    // Shows the list, or the empty state when it has no rows.
    void showRows();
    void showLoading();
    void showError(const QString& error);
    // The name used by the empty state's "Send a message to " line.
    void setContactName(const QString& contactName);

    // The store that deletions go to; the process-wide one when not set.
    void setDatabaseService(DatabaseService* service);
    // Replaces the browser hand-over (tests see the address instead).
    void setUrlOpener(UrlOpener opener);

    State state() const { return m_state; }
    MessageListModel* model() const { return m_model; }
    MessageItemView* listView() const { return m_list; }
    // The list's vertical bar, for the conversation's scroll controller.
    QScrollBar* verticalScrollBar() const;
    // The notice (snack bar) on screen; empty when none shows.
    QString noticeText() const;

    // Actions of a row, also reached from its menu.
    void openLink(const QString& matchedText);
    void copyMessage(int row);
    void deleteMessage(int row);
    void showMessageMenu(int row);
    void toggleFold(int row);
    void retry(int row);

    // The floating header's item for a scroll offset from the newest
    // message: none up to 100 px, else offset ÷ 80 rounded, within the list.
    static std::optional<int> floatingHeaderIndex(double offset, int count);

signals:
    // The user asked to send a failed text of their own again.
    void resendRequested(const Message& message);
    // A tap on an attachment's control: "cancelUpload", "retrySend",
    // "cancelDownload", "retryDownload", "openImage", "openDocument", "saveDocument".
    void mediaActionRequested(const Message& message, const QString& action);
    // The floating date header's state after a scroll: whether it shows and
    // the day it names ("" when hidden).
    void floatingHeaderChanged(bool visible, const QString& text);
    // The user has scrolled to within a few screens of the oldest row shown.
    void olderMessagesWanted();
    // The list stands at the newest message with many rows above it: all
    // but this many stored rows may go. Many rows go in slices, one turn of
    // the event loop after another, while the list stays at the newest.
    void fewerMessagesWanted(int keepNewest);

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildPages();
    void setState(State state);
    void applyTheme();
    void updateFloatingHeader(int offset);
    bool mayLetGo() const;
    void offerTrim();
    void trimSlice();
    void showNotice(const QString& text, bool isError, int durationMs);
    void placeNotice();
    void launchUrl(const QString& address);
    bool rowShown(const QString& id) const;
    MessageActionContext actionContext(const QString& id);

    MessageListModel* m_model = nullptr;
    MessageItemDelegate* m_delegate = nullptr;
    MessageItemView* m_list = nullptr;
    QStackedWidget* m_stack = nullptr;
    QWidget* m_loadingPage = nullptr;
    QLabel* m_errorLabel = nullptr;
    QWidget* m_emptyPage = nullptr;
    QLabel* m_emptyIcon = nullptr;
    QLabel* m_emptyTitle = nullptr;
    QLabel* m_emptySubtitle = nullptr;
    QLabel* m_notice = nullptr;
    QTimer m_noticeTimer;
    // The next slice of rows to let go, on the next turn of the event loop.
    QTimer m_trimNext;
    bool m_trimming = false;

    State m_state = State::Loading;
    QString m_contactName;
    DatabaseService* m_service = nullptr;
    UrlOpener m_urlOpener;
    bool m_headerVisible = false;
    QString m_headerText;
    bool m_applyingTheme = false;
};
