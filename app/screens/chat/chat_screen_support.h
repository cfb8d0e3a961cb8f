#pragma once

#include "database/tables/messages.h"

#include <QCoroTask>
#include <QString>

#include <exception>
#include <memory>
#include <optional>

class DatabaseService;
class MessageService;

// Helpers the conversation screen's files share.
namespace chat_screen_detail {

QString errorText(std::exception_ptr error);
// The services of the root scope.
DatabaseService& databaseService();
std::shared_ptr<MessageService> messageService();
// The key of a conversation's draft: its id, or before it exists the
// contact's, so no two conversations ever share one.
QString draftKey(const std::optional<QString>& conversationId, const std::optional<QString>& contactId);
// Runs the task to its end on its own, counted while it runs.
void track(QCoro::Task<void>&& task);
int runningTasks();
// The message's files inside the application's own folders: the media file,
// its thumbnail, its encrypted twins and the copies named after its id.
void deleteMessageFiles(const Message& message);

} // namespace chat_screen_detail
