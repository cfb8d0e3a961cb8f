#pragma once

#include <QProcessEnvironment>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QProcess;

namespace yorv::test {

// Work a test hands to a second process of its own binary, so that two
// processes meet over the files they share. A helper is a function
// registered under a name (at static initialisation, through
// YORV_TEST_HELPER); a binary started as that helper runs it instead of its
// tests and ends with the helper's answer as its exit status.
using HelperMain = std::function<int()>;

bool registerHelper(const char* name, HelperMain main);

// The exit status of the helper this process was started as, or none when
// it runs its tests. Called by the tests' main.
std::optional<int> runHelperIfAsked();

// This binary started as the named helper, with the given environment added
// to the test's own. The caller waits for it to finish (by its pid).
std::unique_ptr<QProcess> startHelper(const QString& name, const QProcessEnvironment& extra);

} // namespace yorv::test

// YORV_TEST_HELPER(makeThumbnails, "video-thumbnails") { ...; return 0; }
#define YORV_TEST_HELPER(function, name)                                                          \
    static int function();                                                                        \
    [[maybe_unused]] static const bool function##Registered = ::yorv::test::registerHelper(name, &function); \
    static int function()
