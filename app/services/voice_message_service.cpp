/*
 * Gives the media-folder base class its folder and log name, and hands out one lazily made
 * instance.
 */
#include "services/voice_message_service.h"

VoiceMessageService::VoiceMessageService()
    : MediaFolderService(QString::fromLatin1(kFolderName), QStringLiteral("VOICE SERVICE"))
{
}

VoiceMessageService& VoiceMessageService::instance()
{
    static VoiceMessageService service;
    return service;
}
