/*
 * Supplies the media folder base with the voice folder's name, log label and log texts, and
 * creates the single instance on first use.
 */
#include "services/media/voice_message_service.h"

VoiceMessageService::VoiceMessageService()
    : MediaFolderService(QString::fromLatin1(kFolderName), QStringLiteral("VOICE SERVICE"),
                         {QStringLiteral("📁 VOICE SERVICE: Created voice message directory"),
                          QStringLiteral("✅ VOICE SERVICE: Initialized successfully with hybrid architecture")})
{
}

VoiceMessageService& VoiceMessageService::instance()
{
    static VoiceMessageService service;
    return service;
}
