#pragma once

#include <QString>

namespace yorv::platform {

// The application documents folder: it holds "yorv_chat.db",
// "token_refresh.lock" and the named media folders. Resolved once here;
// YORV_DATA_HOME or setOverride() point it elsewhere (tests, second profiles).
// It is the user's alone: created 0700, and the first time a process meets
// it, it and everything in it lose their group and other bits (see
// FilePrivacy).
class AppFolders {
public:
    static QString documentsDir();
    static QString temporaryDir();
    static QString downloadsDir();
    // A named subfolder of the documents folder, created 0700 when missing.
    static QString subfolder(const QString& name);
    static void setOverride(const QString& documentsDir);
};

} // namespace yorv::platform
