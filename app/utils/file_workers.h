#pragma once

class QThreadPool;

// The threads that read, copy and write the user's files for a save (a
// document, a video or the full picture into Downloads). They are apart
// from Qt's shared pool, whose threads its drawing and image conversion
// wait on: a long copy never holds up a repaint.
QThreadPool& fileWorkers();
