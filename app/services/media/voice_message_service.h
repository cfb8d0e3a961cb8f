#pragma once

#include "services/media/media_folder_service.h"

// One for the process; its initialisation makes sure "voice_messages" exists.
class VoiceMessageService : public MediaFolderService {
public:
    static constexpr const char* kFolderName = "voice_messages";
    static VoiceMessageService& instance();

private:
    VoiceMessageService();
};
