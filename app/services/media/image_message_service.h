#pragma once

#include "services/media/media_folder_service.h"

// One for the process; its initialisation makes sure "image_messages" exists.
class ImageMessageService : public MediaFolderService {
public:
    static constexpr const char* kFolderName = "image_messages";
    static ImageMessageService& instance();

private:
    ImageMessageService();
};
