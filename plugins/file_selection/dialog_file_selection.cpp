/*
 * Lets the user choose one existing file without blocking the caller. Both classes pass their
 * request to chooseExistingFile(), a coroutine that opens the dialog, suspends, and resumes when a
 * ChosenFile object signals the answer.
 */
#include "plugins/file_selection/dialog_file_selection.h"

#include <QCoroSignal>
#include <QFileDialog>

namespace yorv::plugins {

QCoro::Task<std::optional<QString>> chooseExistingFile(QWidget* parent, platform::FileChoice choice)
{
    // Lives in the coroutine and is the context of both connections, so they end with it and a
    // dialog destroyed later calls nothing.
    auto answer = std::make_unique<ChosenFile>();
    ChosenFile* carrier = answer.get();
    auto* dialog = new QFileDialog(parent, choice.title, choice.startFolder, choice.filter);
    dialog->setObjectName(choice.objectName);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    QObject::connect(dialog, &QFileDialog::finished, carrier, [dialog, carrier](int result) {
        const QStringList files = dialog->selectedFiles();
        const QString path = result == QDialog::Accepted && !files.isEmpty() ? files.first() : QString();
        // Deferred, because this runs inside the dialog's own signal.
        dialog->deleteLater();
        emit carrier->done(path);
    });
    // Gone with its parent before an answer: nothing was chosen.
    QObject::connect(dialog, &QObject::destroyed, carrier, [carrier] { emit carrier->done(QString()); });
    // Returns at once; the wait happens in the co_await below.
    dialog->open();
    const QString path = co_await qCoro(carrier, &ChosenFile::done);
    if (path.isEmpty())
        co_return std::nullopt;
    co_return path;
}

QCoro::Task<std::optional<QString>> DialogFileSelection::openFile(QWidget* parent, platform::FileChoice choice)
{
    return chooseExistingFile(parent, std::move(choice));
}

QCoro::Task<std::optional<QString>> DialogFilePicker::pickFile(QWidget* parent, platform::FileChoice choice)
{
    // Drops the caller's filter, which openFile() keeps.
    choice.filter.clear();
    return chooseExistingFile(parent, std::move(choice));
}

std::shared_ptr<platform::FileSelection> createSystemFileSelection()
{
    return std::make_shared<DialogFileSelection>();
}

std::shared_ptr<platform::FilePicker> createSystemFilePicker()
{
    return std::make_shared<DialogFilePicker>();
}

} // namespace yorv::plugins
