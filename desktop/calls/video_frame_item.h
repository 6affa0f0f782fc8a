#pragma once

#include "hollowmere/media/media.h"

#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace hollowmere {

class CallService;
class CallReplayDialogState;

// One moving picture: the own or the partner's side of a call, a replay, or
// a still (a screen's thumbnail). The newest frame is fitted inside the item
// without cropping, on black. On a new frame the GUI thread only keeps a
// reference and asks for a repaint; the colour conversion and the upload run
// where the scene graph prepares its nodes (the render thread with GL).
class VideoFrameItem : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(hollowmere::CallService* calls READ calls WRITE setCalls NOTIFY changed)
  // With `calls`: the partner's picture instead of the own one.
  Q_PROPERTY(bool remote READ remote WRITE setRemote NOTIFY changed)
  Q_PROPERTY(hollowmere::CallReplayDialogState* replay READ replay WRITE setReplay NOTIFY changed)
  Q_PROPERTY(QImage image READ image WRITE setImage NOTIFY changed)
  Q_PROPERTY(bool mirrored READ mirrored WRITE setMirrored NOTIFY changed)
  Q_PROPERTY(QColor background READ background WRITE setBackground NOTIFY changed)

 public:
  explicit VideoFrameItem(QQuickItem* parent = nullptr);
  ~VideoFrameItem() override;

  CallService* calls() const { return m_calls; }
  void setCalls(CallService* calls);
  bool remote() const { return m_remote; }
  void setRemote(bool remote);
  CallReplayDialogState* replay() const { return m_replay; }
  void setReplay(CallReplayDialogState* replay);
  QImage image() const { return m_image; }
  void setImage(const QImage& image);
  bool mirrored() const { return m_mirrored; }
  void setMirrored(bool mirrored);
  QColor background() const { return m_background; }
  void setBackground(const QColor& colour);

  // Frames handed to the scene graph so far.
  std::uint64_t framesTaken() const { return m_framesTaken; }

  // The largest rectangle of the picture's proportions inside `bounds`, centred.
  static QRectF fitted(const QSizeF& picture, const QRectF& bounds);
  // I420 to 32-bit RGB, flipped left to right when asked.
  static QImage toImage(const media::VideoFrame& frame, bool mirrored);

 signals:
  void changed();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData* data) override;

 private:
  void reconnect();
  void takeFrame();

  QPointer<CallService> m_calls;
  QPointer<CallReplayDialogState> m_replay;
  bool m_remote = false;
  QImage m_image;
  bool m_mirrored = false;
  QColor m_background = QColor(0x0b, 0x0f, 0x0e);
  QMetaObject::Connection m_connection;
  std::shared_ptr<const media::VideoFrame> m_frame;
  bool m_frameDirty = false;
  bool m_imageDirty = false;
  std::uint64_t m_framesTaken = 0;
};

}  // namespace hollowmere
