#pragma once

#include "platform/file_selection.h"

#include <QObject>

#include <memory>

namespace yorv::plugins {

// The answer of one dialog, once: the chosen path, or empty.
class ChosenFile final : public QObject {
    Q_OBJECT

signals:
    void done(const QString& path);
};

// One existing file chosen in Qt's file dialog: window-modal, opened without
// an event loop of its own so that the running program stays drivable.
QCoro::Task<std::optional<QString>> chooseExistingFile(QWidget* parent, platform::FileChoice choice);

class DialogFileSelection final : public platform::FileSelection {
public:
    QCoro::Task<std::optional<QString>> openFile(QWidget* parent, platform::FileChoice choice) override;
};

class DialogFilePicker final : public platform::FilePicker {
public:
    QCoro::Task<std::optional<QString>> pickFile(QWidget* parent, platform::FileChoice choice) override;
};

std::shared_ptr<platform::FileSelection> createSystemFileSelection();
std::shared_ptr<platform::FilePicker> createSystemFilePicker();

} // namespace yorv::plugins
