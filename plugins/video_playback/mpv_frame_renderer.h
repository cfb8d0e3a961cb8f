#pragma once

#include <QImage>
#include <QObject>
#include <QSize>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

struct mpv_handle;
struct mpv_render_context;

namespace yorv::plugins {

// Draws an mpv instance's pictures into images with libmpv's software
// renderer, on a thread of its own: mpv's update callback only wakes that
// thread, which renders and posts each image to the receiver's thread.
// Must be made before the first file is loaded and destroyed before the
// mpv instance.
class MpvFrameRenderer {
public:
    using Deliver = std::function<void(const QImage& frame)>;

    // Frames go to `deliver`, called on `receiver`'s thread while it lives.
    MpvFrameRenderer(mpv_handle* handle, QObject* receiver, Deliver deliver);
    ~MpvFrameRenderer();

    MpvFrameRenderer(const MpvFrameRenderer&) = delete;
    MpvFrameRenderer& operator=(const MpvFrameRenderer&) = delete;

    bool isValid() const { return m_context != nullptr; }
    QString startError() const { return m_startError; }

    // The size to draw at; nothing is drawn while it is empty. A change
    // draws the current picture again at the new size.
    void setTargetSize(QSize size);
    // No frame goes to the receiver once this returns; the receiver may go.
    void stopDelivering();

private:
    static void onUpdate(void* self);
    void run();
    void renderAt(QSize size);

    mpv_render_context* m_context = nullptr;
    QString m_startError;
    QObject* m_receiver;
    Deliver m_deliver;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_updatePending = false;
    bool m_resized = false;
    bool m_stopping = false;
    bool m_delivering = true;
    QSize m_target;
    std::thread m_thread;
};

} // namespace yorv::plugins
