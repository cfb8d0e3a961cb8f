/*
 * Builds the one image folder service on first use, without announcement texts, so its successes
 * are silent.
 */
#include "services/media/image_message_service.h"

ImageMessageService::ImageMessageService()
    : MediaFolderService(QString::fromLatin1(kFolderName), QStringLiteral("IMAGE SERVICE"))
{
}

ImageMessageService& ImageMessageService::instance()
{
    static ImageMessageService service;
    return service;
}
