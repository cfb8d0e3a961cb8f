/*
 * Ties each attachment kind to the function that builds its content; MediaBubbles::create() runs
 * this once, before its first lookup, so adding a kind here needs no other call.
 */
#include "widgets/message_bubble/media_bubble.h"

#include "widgets/message_bubble/document_message_bubble.h"
#include "widgets/message_bubble/image_message_bubble.h"
#include "widgets/voice/voice_message_content.h"
#include "widgets/message_bubble/video_message_bubble.h"

// One line per attachment kind with a bubble of its own.
void registerMediaBubbleKinds()
{
    MediaBubbles::add(BubbleKind::Image, &ImageMessageBubble::create);
    MediaBubbles::add(BubbleKind::Document, &DocumentMessageBubble::create);
    MediaBubbles::add(BubbleKind::Voice, &VoiceMessageContent::create);
    MediaBubbles::add(BubbleKind::Video, &VideoMessageBubble::create);
}
