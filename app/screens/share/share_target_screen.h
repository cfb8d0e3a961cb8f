#pragma once

#include "database/tables/chats.h"
#include "providers/database_provider.h"
#include "screens/chat/chat_screen.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class ChatListFilterModel;
class ChatListModel;
class ChatListTileDelegate;
class EmptyStateView;
class QLineEdit;
class QListView;
class QStackedWidget;



// "Send to...": the conversations to hand a shared file to, narrowed by a
// search text. Choosing one checks the file against its kind's size limit
// (re-encoding a picture first) and hands the conversation screen's
// arguments, carrying the file, to the opener; nothing is sent from here.
class ShareTargetScreen : public QWidget {
    Q_OBJECT

public:
    using ChosenHandler = std::function<void(ShareTargetScreen* screen, ChatScreen::Arguments arguments)>;

    ShareTargetScreen(QString filePath, std::optional<QString> mimeType, ChosenHandler onChosen,
                      QWidget* parent = nullptr);
    ~ShareTargetScreen() override;

    const QString& filePath() const { return m_filePath; }
    const std::optional<QString>& mimeType() const { return m_mimeType; }
    QString searchQuery() const;
    // Chooses the conversation of that id as a tap on its row would.
    QCoro::Task<void> chooseChat(QString chatId);

signals:
    // The close button or the back action.
    void closeRequested();

private:
    QWidget* buildBanner();
    QWidget* buildSearchField();
    QWidget* buildStates();
    void onStreamChanged();
    void onRowClicked(const QModelIndex& index);
    QCoro::Task<void> handleChatSelection(Chat chat, QString contactName);
    QCoro::Task<void> handleImageShare(ChatScreen::Arguments arguments, Chat chat);
    QCoro::Task<void> handleVideoShare(ChatScreen::Arguments arguments, Chat chat);
    QCoro::Task<void> handleDocumentShare(ChatScreen::Arguments arguments, Chat chat);
    QCoro::Task<QString> contactNameFor(Chat chat);
    void showSizeDialog(const QString& kind, qint64 bytes);
    void showFailure(const QString& text);
    void handOver(ChatScreen::Arguments arguments);

    QString m_filePath;
    std::optional<QString> m_mimeType;
    ChosenHandler m_onChosen;
    ChatListModel* m_model;
    ChatListFilterModel* m_filter;
    std::shared_ptr<ChatsStreamHolder> m_chats;
    QLineEdit* m_search = nullptr;
    QStackedWidget* m_states = nullptr;
    QWidget* m_loadingPage = nullptr;
    EmptyStateView* m_errorPage = nullptr;
    EmptyStateView* m_emptyPage = nullptr;
    QListView* m_list = nullptr;
    bool m_choosing = false;
};
