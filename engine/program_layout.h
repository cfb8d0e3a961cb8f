#pragma once

// Where a project's folders lie on disk, decided in this one place for the
// window, a wake-up run and the media plugins.

#include "engine/yorv_engine.h"

#include <QString>

namespace yorv::engine {

// The project with its folders made absolute. A relative data folder is
// looked up from the program's folder, in this order:
//  1. <program folder>/<data folder> holding the application library: a
//     build tree (or a program copied with its data/ beside it); the assets
//     lie in the same folder.
//  2. The installed layout: the application library and the media module in
//     <program folder>/../lib/yorv_messenger, the assets in
//     <program folder>/../share/yorv_messenger (the folders the install
//     rules use, passed in by the build).
//  3. Neither: the first, whose missing library the engine then reports.
// An absolute data folder is taken as it is, with the assets inside it.
EngineProject resolveProject(const EngineProject& project, const QString& programFolder);

// The same for the running program (QCoreApplication::applicationDirPath()).
EngineProject resolveProject(const EngineProject& project);

} // namespace yorv::engine
