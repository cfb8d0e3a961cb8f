/*
 * Turns mpv's update signals into QImages, rendered on a worker thread and posted to the
 * receiver's thread. onUpdate and setTargetSize only set flags under m_mutex and wake run(), which
 * takes the flags, asks mpv whether there is a new frame and calls renderAt. The mutex guards the
 * flags, the target size and the posting, but is not held while mpv renders. The destructor stops
 * and joins the thread before it frees the context that the thread uses.
 */
#include "plugins/video_playback/mpv_frame_renderer.h"

#include <QMetaObject>

#include <mpv/client.h>
#include <mpv/render.h>

namespace yorv::plugins {

MpvFrameRenderer::MpvFrameRenderer(mpv_handle* handle, QObject* receiver, Deliver deliver)
    : m_receiver(receiver), m_deliver(std::move(deliver))
{
    // Both failure paths leave m_context null and start no thread, so isValid() is false and the
    // destructor has nothing to undo.
    if (!handle) {
        m_startError = QStringLiteral("The media engine did not start");
        return;
    }
    char apiType[] = MPV_RENDER_API_TYPE_SW;
    mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, apiType}, {MPV_RENDER_PARAM_INVALID, nullptr}};
    const int created = mpv_render_context_create(&m_context, handle, params);
    if (created < 0) {
        m_context = nullptr;
        m_startError = QStringLiteral("The video renderer did not start: ") + QString::fromUtf8(mpv_error_string(created));
        return;
    }
    m_thread = std::thread([this] { run(); });
    // An update that arrives before the worker waits is not lost: m_updatePending stays set, and
    // the wait tests it before sleeping.
    mpv_render_context_set_update_callback(m_context, &MpvFrameRenderer::onUpdate, this);
}

MpvFrameRenderer::~MpvFrameRenderer()
{
    if (!m_context)
        return;
    {
        const std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    // The join must come before the context is freed, since run() may be inside an mpv render call
    // on it.
    if (m_thread.joinable())
        m_thread.join();
    // Updates may still be called until the context is gone; they only
    // touch the members above, which outlive this call.
    mpv_render_context_free(m_context);
}

void MpvFrameRenderer::setTargetSize(QSize size)
{
    {
        const std::lock_guard lock(m_mutex);
        if (size == m_target)
            return;
        m_target = size;
        m_resized = true;
    }
    m_wake.notify_one();
}

// Called on one of mpv's threads: no mpv call may be made from here.
void MpvFrameRenderer::onUpdate(void* self)
{
    auto* renderer = static_cast<MpvFrameRenderer*>(self);
    {
        const std::lock_guard lock(renderer->m_mutex);
        renderer->m_updatePending = true;
    }
    renderer->m_wake.notify_one();
}

void MpvFrameRenderer::run()
{
    for (;;) {
        bool resized = false;
        QSize size;
        {
            std::unique_lock lock(m_mutex);
            // Updates that arrive while a frame is drawn merge into one flag and cause one more
            // round. The flags are cleared before mpv is asked, so an update that comes later sets
            // them again.
            m_wake.wait(lock, [this] { return m_stopping || m_updatePending || m_resized; });
            if (m_stopping)
                return;
            m_updatePending = false;
            resized = std::exchange(m_resized, false);
            size = m_target;
        }
        // Called without m_mutex, because onUpdate() needs that mutex on mpv's threads and would
        // block them. A wake without a new frame draws nothing unless the size has changed.
        const uint64_t flags = mpv_render_context_update(m_context);
        if (((flags & MPV_RENDER_UPDATE_FRAME) || resized) && !size.isEmpty())
            renderAt(size);
    }
}

void MpvFrameRenderer::renderAt(QSize size)
{
    QImage frame(size, QImage::Format_RGBX8888);
    if (frame.isNull())
        return;
    int dimensions[2] = {size.width(), size.height()};
    // Four bytes per pixel in the order red, green, blue, padding, which is the layout of
    // Format_RGBX8888; the two must change together. A 640 pixel wide image thus has a stride of
    // 2560 bytes.
    char format[] = "rgb0";
    size_t stride = static_cast<size_t>(frame.bytesPerLine());
    mpv_render_param params[] = {{MPV_RENDER_PARAM_SW_SIZE, dimensions},
                                 {MPV_RENDER_PARAM_SW_FORMAT, format},
                                 {MPV_RENDER_PARAM_SW_STRIDE, &stride},
                                 {MPV_RENDER_PARAM_SW_POINTER, frame.bits()},
                                 {MPV_RENDER_PARAM_INVALID, nullptr}};
    if (mpv_render_context_render(m_context, params) < 0)
        return;
    // Posted under the lock, so that stopDelivering() can fence it; a call
    // still queued is dropped when the receiver goes.
    const std::lock_guard lock(m_mutex);
    if (!m_delivering)
        return;
    Deliver deliver = m_deliver;
    // The lambda holds its own copies of the callback and the image, so it does not touch this
    // renderer, which may be gone when it runs.
    QMetaObject::invokeMethod(
        m_receiver, [deliver, frame] { deliver(frame); }, Qt::QueuedConnection);
}

void MpvFrameRenderer::stopDelivering()
{
    const std::lock_guard lock(m_mutex);
    m_delivering = false;
}

} // namespace yorv::plugins
