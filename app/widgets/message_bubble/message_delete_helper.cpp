/*
 * Asks the user to confirm and then deletes one message through the database service, reporting a
 * failure to the log and, while the bubble is still shown, to the notice sink. The menu entry
 * leads to deleteMessage; that and deleteTextMessage share confirmThenDelete, which starts the
 * coroutine runDeletion on a yes. The answer arrives after these calls have returned, so the
 * context is copied along and shown() is checked again before the deletion and before a notice.
 */
#include "widgets/message_bubble/message_delete_helper.h"

#include "services/store/database_service.h"
#include "theme/app_theme.h"
#include "utils/failure_text.h"
#include "utils/logger.h"
#include "widgets/message_bubble/message_confirmation.h"
#include "widgets/message_bubble/message_menu.h"

#include <QCoroTask>
#include <QMenu>

#include <algorithm>

namespace {

constexpr int kMenuWidth = 150;
constexpr int kDeleteMenuHeight = 56;

struct FailureTexts {
    QString log;
    QString notice;
};

// Parameters are taken by value so that the coroutine's frame owns them; references could dangle
// once the caller returns during the co_await.
QCoro::Task<void> runDeletion(MessageActionContext context, QString messageId, FailureTexts texts,
                              std::function<void()> done)
{
    try {
        DatabaseService* service = context.service ? context.service : &DatabaseService::instance();
        co_await service->hardDeleteMessage(messageId);
    } catch (...) {
        const QString error = failureText(std::current_exception());
        Logger::error(texts.log + error);
        // The view may have gone while the deletion was awaited, so the notice depends on shown(),
        // whereas the log entry does not.
        if (context.shown() && context.notice)
            context.notice(texts.notice + error, true, 3000);
    }
    if (done)
        done();
}

void confirmThenDelete(const MessageActionContext& context, const QString& messageId, const QString& kind,
                       FailureTexts texts, std::function<void()> done)
{
    MessageConfirmation::Question question;
    question.title = MessageDeleteHelper::dialogTitle(kind);
    question.text = MessageDeleteHelper::dialogText(kind);
    question.acceptText = QStringLiteral("Delete");
    question.destructive = true;
    MessageConfirmation::ask(context.view, question,
                             [context, messageId, texts = std::move(texts), done = std::move(done)](bool yes) {
                                 // A refusal and a bubble that has meanwhile gone end alike:
                                 // nothing is deleted, yet done still runs.
                                 if (!yes || !context.shown()) {
                                     if (done)
                                         done();
                                     return;
                                 }
                                 // The coroutine starts at once and keeps running after this Task
                                 // goes out of scope, so nothing waits for it here.
                                 QCoro::Task<void> deletion = runDeletion(context, messageId, texts, done);
                                 Q_UNUSED(deletion);
                             });
}

} // namespace

QString MessageDeleteHelper::getMessageTypeName(const QString& kind)
{
    const QString k = kind.toLower();
    if (k == QLatin1String("video"))
        return QStringLiteral("Video");
    if (k == QLatin1String("document"))
        return QStringLiteral("Document");
    if (k == QLatin1String("voice") || k == QLatin1String("audio"))
        return QStringLiteral("Voice Message");
    if (k == QLatin1String("image"))
        return QStringLiteral("Image");
    return QStringLiteral("Message");
}

QString MessageDeleteHelper::dialogTitle(const QString& kind)
{
    return QStringLiteral("Delete ") + getMessageTypeName(kind);
}

QString MessageDeleteHelper::dialogText(const QString& kind)
{
    return QStringLiteral("This ") + getMessageTypeName(kind).toLower() +
           QStringLiteral(" will be permanently deleted from your device. This action cannot be undone.");
}

QRect MessageDeleteHelper::menuAnchor(const QRect& bubble, const QSize& overlay, int height)
{
    const int left = bubble.left() + bubble.width() / 2 - kMenuWidth / 2;
    const int top = bubble.top() - height;
    // With a bubble at left 300, top 30, width 200, an overlay 400 wide and height 56, left is 325
    // and top is -26; they become 250 and 0. The inner max keeps the upper bound from dropping
    // below 0, which std::clamp does not allow, when the overlay is smaller than the menu.
    return QRect(std::clamp(left, 0, std::max(0, overlay.width() - kMenuWidth)),
                 std::clamp(top, 0, std::max(0, overlay.height() - height)), kMenuWidth, height);
}

QMenu* MessageDeleteHelper::showDeleteMenu(const MessageActionContext& context, const QRect& bubbleRect,
                                           const QString& messageId, const QString& kind)
{
    if (!context.view)
        return nullptr;
    auto* menu = MessageMenu::create(context.view);
    MessageMenu::addDeleteEntry(menu, [context, messageId, kind] {
        if (context.shown())
            deleteMessage(context, messageId, kind);
    });
    MessageMenu::popupAbove(menu, context.view, bubbleRect, kDeleteMenuHeight);
    return menu;
}

void MessageDeleteHelper::deleteMessage(const MessageActionContext& context, const QString& messageId,
                                        const QString& kind, std::function<void()> done)
{
    confirmThenDelete(context, messageId, kind,
                      {QStringLiteral("Failed to delete ") + kind + QStringLiteral(" message: "),
                       QStringLiteral("Failed to delete: ")},
                      std::move(done));
}

void MessageDeleteHelper::deleteTextMessage(const MessageActionContext& context, const QString& messageId,
                                            std::function<void()> done)
{
    // This kind matches no named type, so getMessageTypeName falls through to "Message" and the
    // title becomes "Delete Message".
    confirmThenDelete(context, messageId, QStringLiteral("message"),
                      {QStringLiteral("Failed to delete message: "), QStringLiteral("Failed to delete message: ")},
                      std::move(done));
}
