/*
 * Shows one moving or still picture in a QML item, fitted without cropping on a coloured backdrop.
 * VideoFrameItem follows either a CallService or a replay state, with calls taking precedence. On
 * each frame signal it takes the newest shared frame, marks it dirty and schedules a repaint.
 * updatePaintNode passes the dirty frame or still, with the bounds and colour, to FrameNode.
 * FrameNode keeps them until the scene graph's preprocess step converts the picture to RGB and
 * uploads it as a texture. The dirty flags on both sides ensure that each picture is converted
 * once, not once per repaint.
 */
#include "video_frame_item.h"

#include "call_replay_dialog.h"
#include "call_service.h"

#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGRectangleNode>
#include <QSGTexture>

#include <algorithm>

namespace hollowmere {

namespace {

// The fixed-point sums can leave the byte range: Y=255 with neutral chroma gives (239*298+128)>>8
// = 278, which is clamped to 255.
std::uint8_t clamp255(int value) { return std::uint8_t(std::clamp(value, 0, 255)); }

// The black backdrop and the picture; the picture is converted and uploaded
// in preprocess, which the scene graph runs on its own thread with GL.
class FrameNode : public QSGNode {
 public:
  FrameNode(QQuickWindow* window) : m_window(window) {
    m_backdrop = window->createRectangleNode();
    appendChildNode(m_backdrop);
    // The picture node is there from the start, so the tree never
    // changes shape while the scene graph prepares a frame; until the
    // first picture it holds one black pixel in an empty rectangle.
    m_picture = window->createImageNode();
    m_picture->setOwnsTexture(true);
    m_picture->setFiltering(QSGTexture::Linear);
    QImage black(1, 1, QImage::Format_RGB32);
    black.fill(Qt::black);
    m_picture->setTexture(window->createTextureFromImage(black));
    m_picture->setRect(QRectF());
    appendChildNode(m_picture);
    setFlag(UsePreprocess);
  }

  // A held frame wins over a still. The frame is dropped after conversion, so the node does not
  // keep its buffer alive. A null result, from a frame whose buffer is too short, leaves the
  // previous texture and rectangle in place.
  void preprocess() override {
    if (!m_dirty) return;
    m_dirty = false;
    QImage picture = m_frame ? VideoFrameItem::toImage(*m_frame, m_mirrored)
                             : (m_mirrored ? m_still.mirrored(true, false) : m_still);
    m_frame.reset();
    if (picture.isNull()) return;
    m_picture->setTexture(m_window->createTextureFromImage(picture));
    m_size = picture.size();
    place();
  }

  // Runs on every paint. Bounds and colour are always refreshed, but the picture is reconverted
  // only when a frame or still was passed. place() re-fits the current texture, so a resize alone
  // needs no conversion.
  void update(const QRectF& bounds, const QColor& background, std::shared_ptr<const media::VideoFrame> frame,
              const QImage* still, bool mirrored) {
    m_bounds = bounds;
    m_backdrop->setRect(bounds);
    m_backdrop->setColor(background);
    if (frame || still) {
      m_frame = std::move(frame);
      m_still = still ? *still : QImage();
      m_mirrored = mirrored;
      m_dirty = true;
      markDirty(DirtyUsePreprocess);
    }
    place();
  }

 private:
  // Uses the size of the last picture actually uploaded; before the first one that size is empty,
  // so fitted() yields a zero rectangle at the centre.
  void place() { m_picture->setRect(VideoFrameItem::fitted(m_size, m_bounds)); }

  QQuickWindow* m_window;
  QSGRectangleNode* m_backdrop;
  QSGImageNode* m_picture;
  QRectF m_bounds;
  QSizeF m_size;
  std::shared_ptr<const media::VideoFrame> m_frame;
  QImage m_still;
  bool m_mirrored = false;
  bool m_dirty = false;
};

}  // namespace

// Without ItemHasContents the scene graph never calls updatePaintNode.
VideoFrameItem::VideoFrameItem(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents); }

VideoFrameItem::~VideoFrameItem() { disconnect(m_connection); }

void VideoFrameItem::setCalls(CallService* calls) {
  if (m_calls == calls) return;
  m_calls = calls;
  reconnect();
}

// The held frame is dropped so that takeFrame compares against nothing and takes the chosen side's
// newest frame, even if it is the same object.
void VideoFrameItem::setRemote(bool remote) {
  if (m_remote == remote) return;
  m_remote = remote;
  m_frame.reset();
  takeFrame();
  emit changed();
}

void VideoFrameItem::setReplay(CallReplayDialogState* replay) {
  if (m_replay == replay) return;
  m_replay = replay;
  reconnect();
}

void VideoFrameItem::setImage(const QImage& image) {
  m_image = image;
  m_imageDirty = true;
  update();
  emit changed();
}

void VideoFrameItem::setMirrored(bool mirrored) {
  if (m_mirrored == mirrored) return;
  m_mirrored = mirrored;
  // The last picture is drawn again the other way round.
  m_frameDirty = m_frame != nullptr;
  m_imageDirty = !m_image.isNull();
  update();
  emit changed();
}

void VideoFrameItem::setBackground(const QColor& colour) {
  m_background = colour;
  update();
  emit changed();
}

// When both sources are set, only calls is connected. The frame is cleared and pulled again at
// once, so the item shows the new source without waiting for its next signal.
void VideoFrameItem::reconnect() {
  disconnect(m_connection);
  m_frame.reset();
  if (m_calls) m_connection = connect(m_calls, &CallService::frame, this, &VideoFrameItem::takeFrame);
  else if (m_replay) m_connection = connect(m_replay, &CallReplayDialogState::frame, this, &VideoFrameItem::takeFrame);
  takeFrame();
  emit changed();
}

// The same shared pointer arriving again is ignored, so repeated signals without a new frame cause
// no conversion.
void VideoFrameItem::takeFrame() {
  std::shared_ptr<const media::VideoFrame> newest;
  if (m_calls) newest = m_remote ? m_calls->remoteFrame() : m_calls->localFrame();
  else if (m_replay) newest = m_replay->newestFrame();
  if (!newest || newest == m_frame) return;
  m_frame = std::move(newest);
  m_frameDirty = true;
  update();
}

// A still is passed only while no frame is held, so any frame hides the image. m_framesTaken
// counts frames handed to the node, even if preprocess later finds them unusable.
QSGNode* VideoFrameItem::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto* node = static_cast<FrameNode*>(old);
  if (!node) node = new FrameNode(window());
  std::shared_ptr<const media::VideoFrame> frame;
  if (m_frameDirty && m_frame) {
    frame = m_frame;
    ++m_framesTaken;
  }
  const QImage* still = m_imageDirty && !m_frame ? &m_image : nullptr;
  node->update(QRectF(0, 0, width(), height()), m_background, std::move(frame), still, m_mirrored);
  m_frameDirty = false;
  m_imageDirty = false;
  return node;
}

// Example: a 640x480 picture in bounds 0,0,1000x500 scales to about 666.7x500 and starts at x ≈
// 166.7, y = 0.
QRectF VideoFrameItem::fitted(const QSizeF& picture, const QRectF& bounds) {
  if (picture.isEmpty() || bounds.isEmpty()) return QRectF(bounds.center(), QSizeF(0, 0));
  const QSizeF size = picture.scaled(bounds.size(), Qt::KeepAspectRatio);
  return QRectF(bounds.x() + (bounds.width() - size.width()) / 2, bounds.y() + (bounds.height() - size.height()) / 2,
                size.width(), size.height());
}

// The Y plane is w*h bytes, and each chroma plane is a quarter of that rounded up per axis. For
// w=5 and h=3, cw=3 and ch=2, so at least 15+12 bytes are required or a null image is returned.
QImage VideoFrameItem::toImage(const media::VideoFrame& frame, bool mirrored) {
  const int w = frame.width, h = frame.height;
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  if (w <= 0 || h <= 0 || frame.i420.size() < std::size_t(w) * h + 2 * std::size_t(cw) * ch) return {};
  QImage image(w, h, QImage::Format_RGB32);
  const std::uint8_t* yPlane = frame.i420.data();
  const std::uint8_t* uPlane = yPlane + std::size_t(w) * h;
  const std::uint8_t* vPlane = uPlane + std::size_t(cw) * ch;
  for (int row = 0; row < h; ++row) {
    const std::uint8_t* y = yPlane + std::size_t(row) * w;
    const std::uint8_t* u = uPlane + std::size_t(row / 2) * cw;
    const std::uint8_t* v = vPlane + std::size_t(row / 2) * cw;
    auto* out = reinterpret_cast<QRgb*>(image.scanLine(row));
    for (int col = 0; col < w; ++col) {
      // BT.601 limited range, in 8-bit fixed point.
      const int c = (int(y[col]) - 16) * 298;
      const int d = int(u[col / 2]) - 128;
      const int e = int(v[col / 2]) - 128;
      const QRgb pixel = qRgb(clamp255((c + 409 * e + 128) >> 8), clamp255((c - 100 * d - 208 * e + 128) >> 8),
                              clamp255((c + 516 * d + 128) >> 8));
      // When mirrored, column 0 is written to the last pixel of the row, which flips the picture
      // left to right.
      out[mirrored ? w - 1 - col : col] = pixel;
    }
  }
  return image;
}

}  // namespace hollowmere
