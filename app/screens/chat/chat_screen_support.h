#pragma once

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
// The signed-in account's id; empty when nobody is signed in.
QString signedInUserId();

} // namespace chat_screen_detail
