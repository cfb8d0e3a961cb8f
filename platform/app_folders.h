#pragma once

#include <QString>

namespace yorv::platform {

// The application documents folder: it holds "yorv_chat.db",
// "token_refresh.lock" and the named media folders. Resolved once here;
// YORV_DATA_HOME or setOverride() point it elsewhere (tests, second profiles).
class AppFolders {
public:
    static QString documentsDir();
    static QString temporaryDir();
    static QString downloadsDir();
    // A named subfolder of the documents folder, created when missing.
    static QString subfolder(const QString& name);
    static void setOverride(const QString& documentsDir);
};

} // namespace yorv::platform
