/*
 * Keeps a process-wide table from bubble kind to factory and builds attachment contents from it.
 * The built-in kinds are registered by the first create().
 */
#include "widgets/message_bubble/media_bubble.h"

#include <QHash>

namespace {

QHash<int, MediaBubbles::Factory>& factories()
{
    static QHash<int, MediaBubbles::Factory> table;
    return table;
}

bool& registered()
{
    static bool done = false;
    return done;
}

} // namespace

void MediaBubbles::add(BubbleKind kind, Factory factory)
{
    // Inserting replaces an existing entry for the kind.
    factories().insert(int(kind), std::move(factory));
}

std::unique_ptr<MediaBubbleContent> MediaBubbles::create(BubbleKind kind, const Context& context)
{
    if (!registered()) {
        // Set before registering, so a nested create() would not register again.
        registered() = true;
        registerMediaBubbleKinds();
    }
    const auto it = factories().constFind(int(kind));
    if (it == factories().constEnd() || !*it)
        return nullptr;
    return (*it)(context);
}
