#pragma once

#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <optional>

// The one way to show a conversation: opened with the other person's name
// and, when known, the conversation id and the other person's user id.
class ChatScreen : public QWidget {
    Q_OBJECT

public:
    struct Arguments {
        QString contactName;
        std::optional<QString> conversationId;
        std::optional<QString> contactId;
        std::optional<QString> sharedImagePath;
        std::optional<QString> sharedVideoPath;
        std::optional<QVariantMap> sharedDocument;
    };

    explicit ChatScreen(Arguments arguments, QWidget* parent = nullptr);
    ~ChatScreen() override;

    const Arguments& arguments() const { return m_arguments; }

private:
    Arguments m_arguments;
};
