/*
 * Loads a shared library, looks up its C entry and calls it with a lasting argv. load() must have
 * returned true before run(), which calls the stored entry without a check. A failed load() leaves
 * its reason in the error text.
 */
#include "engine/app_library.h"

#include <QFileInfo>

#include <list>
#include <mutex>

namespace yorv::engine {

namespace {

struct ArgumentBlock {
    std::vector<std::string> texts;
    std::vector<char*> pointers;
};

// Entries may keep argv as C programs do, so every block lives until exit.
ArgumentBlock& keepForProcess(const std::string& programName, const std::vector<std::string>& arguments)
{
    static std::mutex mutex;
    static std::list<ArgumentBlock> blocks;
    std::lock_guard lock(mutex);
    ArgumentBlock& block = blocks.emplace_back();
    block.texts.push_back(programName);
    block.texts.insert(block.texts.end(), arguments.begin(), arguments.end());
    // Pointers are taken only when all texts are in place, since a growing vector moves its
    // strings and short ones hold their characters inside.
    for (std::string& text : block.texts)
        block.pointers.push_back(text.data());
    block.pointers.push_back(nullptr);
    return block;
}

} // namespace

bool AppLibrary::load(const QString& path, const std::string& entrypoint)
{
    if (!QFileInfo::exists(path)) {
        m_error = QStringLiteral("application library not found: %1").arg(path);
        return false;
    }
    m_library.setFileName(path);
    if (!m_library.load()) {
        m_error = QStringLiteral("cannot load the application library: %1").arg(m_library.errorString());
        return false;
    }
    const std::string name = entrypoint.empty() ? std::string("main") : entrypoint;
    m_entry = reinterpret_cast<EntryFunction>(m_library.resolve(name.c_str()));
    if (!m_entry) {
        m_error = QStringLiteral("the application library has no entry \"%1\"").arg(QString::fromStdString(name));
        return false;
    }
    return true;
}

int AppLibrary::run(const std::vector<std::string>& arguments) const
{
    ArgumentBlock& block = keepForProcess(m_library.fileName().toStdString(), arguments);
    // argc leaves out the closing null: two arguments give 3 texts and 4 pointers.
    return m_entry(static_cast<int>(block.texts.size()), block.pointers.data());
}

} // namespace yorv::engine
