#pragma once

#include "platform/file_opener.h"

#include <memory>

namespace yorv::plugins {

// Opens files through QDesktopServices (xdg-open on Linux).
class DesktopFileOpener final : public platform::FileOpener {
public:
    bool openFile(const QString& path) override;
};

std::shared_ptr<platform::FileOpener> createSystemFileOpener();

} // namespace yorv::plugins
