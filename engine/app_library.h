#pragma once

#include <QLibrary>
#include <QString>

#include <string>
#include <vector>

namespace yorv::engine {

// The compiled application code: loaded once, never unloaded (its widgets and
// statics live until the process ends).
class AppLibrary {
public:
    // The application's entry, C convention: argv[0] names the library, the
    // host's arguments follow as UTF-8 texts, argv[argc] is null.
    using EntryFunction = int (*)(int argc, char** argv);

    // Loads the library and resolves the entry; empty entrypoint means "main".
    bool load(const QString& path, const std::string& entrypoint);
    QString errorText() const { return m_error; }
    // Runs the entry. The argument texts stay valid for the rest of the process.
    int run(const std::vector<std::string>& arguments) const;

private:
    QLibrary m_library;
    EntryFunction m_entry = nullptr;
    QString m_error;
};

} // namespace yorv::engine
