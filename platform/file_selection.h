#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

class QWidget;

namespace yorv::platform {

// What a file dialog asks for.
struct FileChoice {
    QString title;
    // Where the dialog opens; empty: where it opened last.
    QString startFolder;
    // Name filters ("Images (*.png *.jpg)", separated by ";;"); empty: any file.
    QString filter;
    // The dialog's object name, by which tests and automation find it.
    QString objectName;
};

// The desktop's dialog for choosing one existing file: window-modal over its
// parent, without an event loop of its own.
class FileSelection {
public:
    static constexpr const char* kServiceName = "file_selection";
    virtual ~FileSelection() = default;

    // The chosen file's path; none when the user cancelled or the parent went.
    virtual QCoro::Task<std::optional<QString>> openFile(QWidget* parent, FileChoice choice) = 0;
};

// The file picker: one file of any type, not read.
class FilePicker {
public:
    static constexpr const char* kServiceName = "file_picker";
    virtual ~FilePicker() = default;

    // As FileSelection::openFile, listing files of every type whatever
    // the choice's filter.
    virtual QCoro::Task<std::optional<QString>> pickFile(QWidget* parent, FileChoice choice) = 0;
};

} // namespace yorv::platform
