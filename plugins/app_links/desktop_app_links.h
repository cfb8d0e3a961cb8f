#pragma once

#include "platform/app_links.h"

#include <memory>

namespace yorv::plugins {

// A desktop registers no address scheme for the program: it is never
// started with a link, and none arrives while it runs (files named on its
// command line are incoming shares instead).
class DesktopAppLinks final : public platform::AppLinks {
    Q_OBJECT

public:
    std::optional<QUrl> initialLink() const override { return std::nullopt; }
};

std::shared_ptr<platform::AppLinks> createSystemAppLinks();

} // namespace yorv::plugins
