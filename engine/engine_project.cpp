/*
 * Builds the paths of the files the engine needs from one data folder, with the separator and
 * library names of the platform.
 */
#include "engine/yorv_engine.h"

namespace yorv::engine {

namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
constexpr const char* kApplicationLibrary = "app.dll";
constexpr const char* kMediaLibrary = "media.dll";
#else
constexpr char kSeparator = '/';
constexpr const char* kApplicationLibrary = "app.so";
constexpr const char* kMediaLibrary = "media.so";
#endif

} // namespace

EngineProject::EngineProject(std::string dataFolder)
    : m_dataFolder(std::move(dataFolder))
{
}

std::string EngineProject::assetsPath() const
{
    // Without a folder of their own, the assets are looked for in the data folder.
    return m_assetsFolder.empty() ? m_dataFolder : m_assetsFolder;
}

std::string EngineProject::icuDataPath() const
{
    return m_dataFolder + kSeparator + "icudtl.dat";
}

std::string EngineProject::applicationLibraryPath() const
{
    // For the folder /opt/x this gives /opt/x/app.so, or app.dll behind a backslash on Windows.
    return m_dataFolder + kSeparator + kApplicationLibrary;
}

std::string EngineProject::mediaLibraryPath() const
{
    return m_dataFolder + kSeparator + kMediaLibrary;
}

} // namespace yorv::engine
