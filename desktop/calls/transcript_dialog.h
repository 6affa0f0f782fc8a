#pragma once

#include "call_record_feed.h"
#include "call_window_texts.h"
#include "client/chat_state.h"

#include <QCoroTask>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

namespace hollowmere {

class FileChooser;

// The state part of the transcript dialog: the call record with its
// segments, refreshed on each "call.updated" of this call, and the copy,
// save and retry actions. Made for one opening.
class TranscriptDialogState : public QObject, public QQmlParserStatus {
  Q_OBJECT
  QML_ELEMENT
  Q_INTERFACES(QQmlParserStatus)
  Q_PROPERTY(hollowmere::ChatState* chat MEMBER m_chat NOTIFY changed)
  Q_PROPERTY(QString callId MEMBER m_callId NOTIFY changed)
  // The moment a project note cites, in ms from the call's start; negative
  // when the transcript is opened for itself.
  Q_PROPERTY(double citedMs MEMBER m_citedMs NOTIFY changed)
  // The row of the segment that holds the cited moment; -1 when none does.
  Q_PROPERTY(int citedIndex READ citedIndex NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(bool hasRecord READ hasRecord NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  // What stands in place of the segments while there are none.
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
  // Each {"stamp", "name", "text", "cited"}, in the server's order.
  Q_PROPERTY(QVariantList segments READ segments NOTIFY changed)
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(bool canRetry READ canRetry NOTIFY changed)
  Q_PROPERTY(QString saveLabel READ saveLabel CONSTANT)

 public:
  explicit TranscriptDialogState(QObject* parent = nullptr);
  ~TranscriptDialogState() override;

  void classBegin() override {}
  void componentComplete() override { open(); }

  void setChat(ChatState* chat) { m_chat = chat; }
  void setCallId(QString callId) { m_callId = std::move(callId); }
  void setCitedMs(double citedMs) { m_citedMs = citedMs; }
  void setFileChooser(FileChooser* chooser) { m_chooser = chooser; }

  // "mm:ss" of a segment's start; the minutes are not capped.
  static QString stamp(qint64 startMs);
  // The text Copy and Save use: one "[stamp] name: text" per segment, a
  // blank line between two, no trailing newline.
  static QString textOf(const QJsonArray& segments);
  // The segment said at the cited moment: the one starting exactly then, or
  // else the last one started before it; -1 for a negative moment or when
  // every segment starts later.
  static int citedIndexIn(const QJsonArray& segments, qint64 citedMs);
  static QString statusTextFor(const QString& transcriptStatus, const QString& mediaType);
  // A finished transcript without segments heard no speech; any other is still to come.
  static QString emptyTextFor(const QString& transcriptStatus) {
    return transcriptStatus == QLatin1String("ready") ? texts::transcriptNoSpeech : texts::transcriptNotYet;
  }

  bool loading() const { return !m_record && !m_errorText; }
  bool hasRecord() const { return m_record.has_value(); }
  std::optional<QJsonObject> record() const { return m_record; }
  QString errorText() const { return m_errorText.value_or(QString()); }
  QString statusText() const;
  QString emptyText() const {
    return emptyTextFor(m_record ? m_record->value(QStringLiteral("transcript_status")).toString() : QString());
  }
  QVariantList segments() const;
  int citedIndex() const { return citedIndexIn(segmentList(), qint64(m_citedMs)); }
  QString text() const { return m_record ? textOf(segmentList()) : QString(); }
  bool canRetry() const;
  QString saveLabel() const;
  // How many records have been fetched: tests see a reload happen.
  int loads() const { return m_feed->loads(); }

  // Subscribes to the call's updates and starts the first load.
  void open();
  Q_INVOKABLE void copy();
  Q_INVOKABLE void save() { saveNow(); }
  Q_INVOKABLE void retry() { retryNow(); }
  Q_INVOKABLE void close();

  QCoro::Task<> load() { return m_feed->load(); }
  QCoro::Task<> saveNow();
  QCoro::Task<> retryNow();

 signals:
  void changed();
  // A transient message for the window's bar.
  void notice(const QString& text);

 private:
  void notify() { emit changed(); }
  QJsonArray segmentList() const;

  QPointer<ChatState> m_chat;
  QString m_callId;
  double m_citedMs = -1;
  FileChooser* m_chooser = nullptr;
  std::optional<QJsonObject> m_record;
  std::optional<QString> m_errorText;
  CallRecordFeed* m_feed;
};

}  // namespace hollowmere
