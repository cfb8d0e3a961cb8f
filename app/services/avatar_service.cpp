/*
 * Keeps one process-wide maker and runs it on every create(); setFactory has to come first, since
 * create() throws while the maker is empty.
 */
#include "services/avatar_service.h"

#include <stdexcept>

namespace {

AvatarService::Factory& factory()
{
    static AvatarService::Factory maker;
    return maker;
}

} // namespace

std::unique_ptr<AvatarService> AvatarService::create()
{
    if (!factory())
        throw std::runtime_error("No avatar service is installed");
    return factory()();
}

void AvatarService::setFactory(Factory maker)
{
    factory() = std::move(maker);
}
