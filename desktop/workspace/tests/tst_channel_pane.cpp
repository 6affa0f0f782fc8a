// The channel pane's state against the real server: sending and its client
// id, drafts, replies, attachments and the upload limit, read marks,
// following new messages and reloading after a reconnection.

#include "workspace_test_support.h"

#include "channels_board.h"
#include "image_viewer_dialog.h"
#include "message_tile.h"
#include "message_format.h"
#include "texts.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QFile>

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace hollowmere;
using namespace hollowmere::test;

class ChannelPaneTest : public QObject {
  Q_OBJECT
 private:
  Partners m_p;
  QTemporaryDir m_tmp;
  AnsweringChooser m_chooser;
  int m_channels = 0;

  // A fresh channel per test keeps their messages apart.
  QJsonObject newChannel() {
    const QString name = QStringLiteral("room%1").arg(++m_channels);
    const auto made = run(m_p.me->addChannel(name, QStringLiteral("About %1").arg(name)));
    if (made.error) return {};
    (void)QTest::qWaitFor([&] { return !channelNamed(*m_p.partner, name).isEmpty(); }, 3000);
    return channelNamed(*m_p.me, name);
  }

  std::unique_ptr<ChannelPaneState> pane(const QJsonObject& channel, ChatState& workspace, bool active = true) {
    auto state = std::make_unique<ChannelPaneState>();
    state->setWorkspace(&workspace);
    state->setChannel(channel);
    state->setActive(active);
    state->setFileChooser(&m_chooser);
    state->start();
    (void)QTest::qWaitFor([&] { return !state->loading(); }, 5000);
    return state;
  }

  static QString id(const QJsonObject& record) { return record.value(QStringLiteral("id")).toString(); }

  // A real animated GIF of two 2 × 2 frames, green then red. Every code is a
  // literal, with a clear code after each two, so the codes stay 3 bits wide.
  static QByteArray twoFrameGif() {
    QByteArray gif("GIF89a");
    auto word = [&](int v) { gif.append(char(v & 0xFF)).append(char(v >> 8)); };
    word(2);
    word(2);
    gif.append(char(0x81)).append('\0').append('\0');  // global table of 4 colours
    for (const QRgb c : {qRgb(36, 102, 76), qRgb(200, 40, 40), qRgb(0, 0, 0), qRgb(255, 255, 255)})
      gif.append(char(qRed(c))).append(char(qGreen(c))).append(char(qBlue(c)));
    gif.append(QByteArray::fromHex("21FF0B4E45545343415045322E300301000000"));  // loop forever
    for (const int colour : {0, 1}) {
      gif.append(QByteArray::fromHex("21F904000A000000"));  // 0.1 s per frame
      gif.append(',');
      word(0);
      word(0);
      word(2);
      word(2);
      gif.append('\0');
      gif.append(char(2));  // minimum code size: clear is 4, end is 5
      const QList<int> codes{4, colour, colour, 4, colour, colour, 5};
      QByteArray data;
      quint32 bits = 0;
      int count = 0;
      for (const int code : codes) {
        bits |= quint32(code) << count;
        count += 3;
        while (count >= 8) {
          data.append(char(bits & 0xFF));
          bits >>= 8;
          count -= 8;
        }
      }
      if (count > 0) data.append(char(bits & 0xFF));
      gif.append(char(data.size())).append(data).append('\0');
    }
    gif.append(';');
    return gif;
  }

 private slots:
  void initTestCase() {
    QVERIFY(m_tmp.isValid());
    // Temporary copies of picked files go here, where the test can look.
    qputenv("TMPDIR", m_tmp.path().toLocal8Bit());
    QVERIFY2(m_p.start(), m_p.server.log().constData());
  }

  void init() { m_p.me->clearError(); }

  void sendClearsWhatWasSent() {
    const QJsonObject channel = newChannel();
    auto state = pane(channel, *m_p.me);
    state->edit(QStringLiteral("   "));
    QVERIFY(state->enterPressed(false, false));
    QTest::qWait(100);
    QVERIFY(!state->sending());
    QVERIFY(fetchMessages(*m_p.me, id(channel)).isEmpty());

    // Shift+Enter is left to the field, which breaks the line, except in
    // the one-line composer of a short window, where it does nothing.
    QVERIFY(!state->enterPressed(true, false));
    state->setProperty("compact", true);
    QVERIFY(state->enterPressed(true, false));
    QTest::qWait(100);
    QVERIFY(!state->sending());
    state->setProperty("compact", false);

    state->edit(QStringLiteral("first line\nsecond line"));
    QCOMPARE(m_p.me->drafts().value(id(channel)), QStringLiteral("first line\nsecond line"));
    // A second pane of the same conversation starts from the draft.
    auto twin = pane(channel, *m_p.me, false);
    QCOMPARE(twin->composerText(), QStringLiteral("first line\nsecond line"));

    QSignalSpy toBottom(state.get(), &ChannelPaneState::toBottomRequested);
    QVERIFY(state->enterPressed(false, false));
    QVERIFY(state->sending());
    QVERIFY(state->clientId().has_value());
    QVERIFY(QTest::qWaitFor([&] { return !state->sending(); }, 5000));
    QCOMPARE(state->composerText(), QString());
    QVERIFY(!state->clientId());
    QVERIFY(!m_p.me->drafts().contains(id(channel)));
    QVERIFY(toBottom.wait(1000) || toBottom.size() > 0);
    const auto stored = fetchMessages(*m_p.me, id(channel));
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored[0].value(QStringLiteral("body")).toString(), QStringLiteral("first line\nsecond line"));
  }

  // Held-key repeats of Enter are swallowed, not sent; the composer holds
  // at most 20000 characters.
  void enterRepeatDoesNotSend() {
    const QJsonObject channel = newChannel();
    auto state = pane(channel, *m_p.me);
    state->edit(QString(20001, QLatin1Char('a')));
    QCOMPARE(state->composerText().size(), 20000);
    QCOMPARE(m_p.me->drafts().value(id(channel)).size(), 20000);
    state->edit(QStringLiteral("held"));
    QVERIFY(state->enterPressed(false, true));
    QVERIFY(!state->sending());
    QCOMPARE(state->composerText(), QStringLiteral("held"));
  }

  void replyAndRemove() {
    const QJsonObject channel = newChannel();
    auto state = pane(channel, *m_p.me);
    const QJsonObject original = post(*m_p.partner, id(channel), QStringLiteral("Lunch at noon?"));
    QVERIFY(QTest::qWaitFor([&] { return state->messages()->count() == 1; }, 5000));

    QSignalSpy focus(state.get(), &ChannelPaneState::focusComposerRequested);
    state->replyTo(state->scope()->messages().first());
    QCOMPARE(focus.size(), 1);
    QVERIFY(state->showComposerRow());
    QCOMPARE(state->composerRowText(), QStringLiteral("Replying to ") +
                                           original.value(QStringLiteral("user_name")).toString() +
                                           QStringLiteral(": Lunch at noon?"));

    state->removeComposerRow();
    QVERIFY(!state->showComposerRow());

    state->replyTo(state->scope()->messages().first());
    state->edit(QStringLiteral("Yes"));
    state->enterPressed(false, false);
    QVERIFY(QTest::qWaitFor([&] { return !state->sending() && !state->replyingTo(); }, 5000));
    const auto stored = fetchMessages(*m_p.me, id(channel));
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored.last().value(QStringLiteral("reply_to")).toString(), id(original));

    // The row shows the quoted message, or the fallback when it is not held.
    MessageTileState tile;
    tile.setChat(state->scope());
    tile.setMessage(stored.last());
    QCOMPARE(tile.replyQuote(), QStringLiteral("Lunch at noon?"));
    QJsonObject orphan = stored.last();
    orphan.insert(QStringLiteral("reply_to"), QStringLiteral("elsewhere"));
    tile.setMessage(orphan);
    QCOMPARE(tile.replyQuote(), QStringLiteral("Reply to an earlier message"));
  }

  // Enter while the connection is down still runs send, which fails with
  // the scope's own sentence; the text and the client id stay for a retry,
  // and only an edit makes a new id.
  void clientIdSurvivesFailedSends() {
    const QJsonObject channel = newChannel();
    auto state = pane(channel, *m_p.me);
    state->edit(QStringLiteral("Are you there?"));
    const quint16 port = m_p.server.port();
    m_p.server.stop();
    QVERIFY(QTest::qWaitFor([&] { return !m_p.me->connected(); }, 5000));
    QVERIFY(!state->canSend());
    QVERIFY(!state->canAttach());

    state->enterPressed(false, false);
    QVERIFY(QTest::qWaitFor([&] { return !state->sending(); }, 5000));
    QCOMPARE(m_p.me->error().value_or(QString()), texts::waitingForConnection);
    QCOMPARE(state->composerText(), QStringLiteral("Are you there?"));
    const std::optional<QString> first = state->clientId();
    QVERIFY(first.has_value());

    state->enterPressed(false, false);
    QVERIFY(QTest::qWaitFor([&] { return !state->sending(); }, 5000));
    QCOMPARE(state->clientId(), first);

    state->edit(QStringLiteral("Are you there?!"));
    QVERIFY(!state->clientId());
    state->enterPressed(false, false);
    QVERIFY(QTest::qWaitFor([&] { return !state->sending(); }, 5000));
    QVERIFY(state->clientId().has_value());
    QVERIFY(state->clientId() != first);

    QVERIFY(m_p.server.start(port));
    QVERIFY(QTest::qWaitFor([&] { return m_p.me->connected() && m_p.partner->connected(); }, 40000));
    QVERIFY2(QTest::qWaitFor([&] { return state->canSend(); }, 5000),
             qPrintable(QStringLiteral("scope connected: %1").arg(state->scope()->connected())));
    state->enterPressed(false, false);
    QVERIFY(QTest::qWaitFor([&] { return !state->sending() && state->composerText().isEmpty(); }, 5000));
    const auto stored = fetchMessages(*m_p.me, id(channel));
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored[0].value(QStringLiteral("body")).toString(), QStringLiteral("Are you there?!"));
  }

  // A file of exactly 100 MiB is uploaded; one byte more is refused before
  // anything is sent, and the chooser's stream is copied to a temporary
  // file that is gone after the upload.
  void uploadLimit() {
    const QJsonObject channel = newChannel();
    auto state = pane(channel, *m_p.me);
    QTemporaryDir files;
    const QString big = files.filePath(QStringLiteral("big.bin"));
    QFile file(big);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QVERIFY(file.resize(ChannelPaneState::uploadLimit + 1));
    file.close();

    bool everUploading = false;
    connect(state.get(), &ChannelPaneState::changed, this, [&] { everUploading |= state->uploading(); });
    m_chooser.nextFile = AnsweringChooser::onDisk(big, QStringLiteral("big.bin"));
    run(state->pick(false));
    QCOMPARE(m_p.me->error().value_or(QString()), QStringLiteral("Choose a file smaller than 100 MB."));
    QVERIFY(!everUploading);
    QVERIFY(!state->attachment());
    QCOMPARE(m_chooser.titles.last(), QStringLiteral("Share a file"));

    m_p.me->clearError();
    QVERIFY(QFile(big).resize(ChannelPaneState::uploadLimit));
    m_chooser.nextFile = AnsweringChooser::onDisk(big, QStringLiteral("big.bin"));
    run(state->pick(false), 120000);
    QVERIFY2(!m_p.me->error(), qPrintable(m_p.me->error().value_or(QString())));
    QVERIFY(everUploading);
    QVERIFY(!state->uploading());
    QVERIFY(state->attachment().has_value());
    QCOMPARE(state->composerRowText(), QStringLiteral("big.bin"));

    // With an attachment, Enter sends even an empty text.
    state->enterPressed(false, false);
    QVERIFY(QTest::qWaitFor([&] { return !state->sending() && !state->attachment(); }, 5000));
    auto stored = fetchMessages(*m_p.me, id(channel));
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored[0].value(QStringLiteral("file_size")).toInteger(), ChannelPaneState::uploadLimit);
    QCOMPARE(stored[0].value(QStringLiteral("body")).toString(), QString());

    // A picture given only as a stream.
    QImage image(64, 40, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    m_chooser.nextFile = AnsweringChooser::streamOnly(png, QStringLiteral("leaf.png"));
    run(state->pick(true));
    QCOMPARE(m_chooser.titles.last(), QStringLiteral("Share a photo (images)"));
    QVERIFY(state->attachment().has_value());
    QVERIFY(QDir(m_tmp.path()).entryList({QStringLiteral("hollowmere-*")}, QDir::Files).isEmpty());
    state->edit(QStringLiteral("A leaf"));
    state->enterPressed(false, false);
    QVERIFY(QTest::qWaitFor([&] { return !state->sending() && !state->attachment(); }, 5000));
    stored = fetchMessages(*m_p.me, id(channel));
    QCOMPARE(stored.size(), 2);
    QCOMPARE(stored[1].value(QStringLiteral("file_name")).toString(), QStringLiteral("leaf.png"));
    QVERIFY(isPictureRow(stored[1]));

    // The row's download saves the same bytes.
    MessageTileState tile;
    tile.setChat(state->scope());
    tile.setMessage(stored[1]);
    QSignalSpy notice(&tile, &MessageTileState::notice);
    FileChooser::install(&m_chooser);
    run(tile.saveAttachment());
    FileChooser::install(nullptr);
    QCOMPARE(m_chooser.savedName, QStringLiteral("leaf.png"));
    QCOMPARE(m_chooser.savedBytes, png);
    QCOMPARE(notice.size(), 1);
    QCOMPARE(notice[0][0].toString(), QStringLiteral("File saved."));

    // No file chosen: nothing happens, nothing is reported.
    m_chooser.nextFile.reset();
    run(state->pick(false));
    QVERIFY(!m_p.me->error());
    QVERIFY(!state->uploading());
  }

  void readMarks() {
    const QJsonObject channel = newChannel();
    auto state = pane(channel, *m_p.me);
    QCOMPARE(state->readMarkRequests(), 0);
    QSignalSpy toBottom(state.get(), &ChannelPaneState::toBottomRequested);

    const QJsonObject first = post(*m_p.partner, id(channel), QStringLiteral("one"));
    QVERIFY(QTest::qWaitFor([&] { return state->readMarkRequests() == 1; }, 5000));
    QCOMPARE(state->readMarkedId(), id(first));
    // The partner learns of the mark: their row shows "Seen".
    MessageTileState theirs;
    theirs.setChat(m_p.partner.get());
    theirs.setMessage(first);
    QVERIFY(QTest::qWaitFor([&] { return theirs.seen(); }, 5000));
    QVERIFY(toBottom.size() >= 1 || toBottom.wait(1000));

    // Another notification with the same newest message sends nothing.
    m_p.partner->typing();
    state->scope()->typing();
    emit state->scope()->changed();
    QTest::qWait(200);
    QCOMPARE(state->readMarkRequests(), 1);

    // Reading older messages: a new one neither moves the list nor marks.
    state->setScrollKnown(true);
    state->setDistanceFromEnd(200);
    toBottom.clear();
    const QJsonObject second = post(*m_p.partner, id(channel), QStringLiteral("two"));
    QVERIFY(QTest::qWaitFor([&] { return state->lastMessageId() == id(second); }, 5000));
    QTest::qWait(100);
    QCOMPARE(toBottom.size(), 0);
    QCOMPARE(state->readMarkRequests(), 1);
    // 81 px from the end is still too far; 80 is close enough.
    state->setDistanceFromEnd(81);
    QTest::qWait(50);
    QCOMPARE(state->readMarkRequests(), 1);
    state->setDistanceFromEnd(80);
    QVERIFY(QTest::qWaitFor([&] { return state->readMarkRequests() == 2; }, 3000));

    // Not active: no mark until the board makes the pane active.
    state->setActive(false);
    state->setDistanceFromEnd(0);
    const QJsonObject third = post(*m_p.partner, id(channel), QStringLiteral("three"));
    QVERIFY(QTest::qWaitFor([&] { return state->lastMessageId() == id(third); }, 5000));
    QTest::qWait(100);
    QCOMPARE(state->readMarkRequests(), 2);
    state->setActive(true);
    QVERIFY(QTest::qWaitFor([&] { return state->readMarkRequests() == 3; }, 3000));

    // In the background: no mark until the application is resumed.
    state->applicationStateChanged(Qt::ApplicationHidden);
    const QJsonObject fourth = post(*m_p.partner, id(channel), QStringLiteral("four"));
    QVERIFY(QTest::qWaitFor([&] { return state->lastMessageId() == id(fourth); }, 5000));
    QTest::qWait(100);
    QCOMPARE(state->readMarkRequests(), 3);
    state->applicationStateChanged(Qt::ApplicationActive);
    QVERIFY(QTest::qWaitFor([&] { return state->readMarkRequests() == 4; }, 3000));
  }

  // The viewer downloads once, decodes within 4096 px, and reports every
  // action on its status line.
  void imageViewer() {
    const QJsonObject channel = newChannel();
    QTemporaryDir files;
    // A wide picture: larger than the decode bound on one side.
    QImage wide(5000, 100, QImage::Format_RGB32);
    wide.fill(qRgb(36, 102, 76));
    const QString widePath = files.filePath(QStringLiteral("wide.png"));
    QVERIFY(wide.save(widePath, "PNG"));
    const auto uploaded =
        run(m_p.me->api()->upload(QStringLiteral("/api/files"), widePath, false, {}, QStringLiteral("wide.png")));
    QVERIFY(uploaded.value);
    const QString fileId = uploaded.value->value(QStringLiteral("id")).toString();

    ImageViewerDialogState viewer;
    viewer.setChat(m_p.me.get());
    viewer.setFile(fileId, QStringLiteral("wide.png"));
    viewer.setFileChooser(&m_chooser);
    viewer.open();
    QCOMPARE(viewer.statusLine(), QStringLiteral("Click to return to chat · Right-click for options"));
    // Copy asked for while the picture is still downloading waits for it;
    // meanwhile no menu opens and nothing else runs.
    viewer.choose(QStringLiteral("copy"));
    QVERIFY(viewer.loading());
    QVERIFY(viewer.working());
    QVERIFY(!viewer.menuAllowed());
    QCOMPARE(viewer.statusLine(), QStringLiteral("Working…"));
    viewer.choose(QStringLiteral("save"));
    QVERIFY(QTest::qWaitFor([&] { return !viewer.loading() && !viewer.working(); }, 5000));
    QCOMPARE(viewer.failure(), QString());
    QCOMPARE(viewer.imageSize(), QSize(4096, 81));
    // The copy ran, once: the save asked for meanwhile never did.
    QCOMPARE(viewer.statusLine(), QStringLiteral("Image copied."));
    QVERIFY(!m_chooser.titles.contains(QStringLiteral("Save image")));
    const QMimeData* mime = QGuiApplication::clipboard()->mimeData();
    QVERIFY(mime && mime->hasFormat(QStringLiteral("image/png")));
    QImage copied;
    QVERIFY(copied.loadFromData(mime->data(QStringLiteral("image/png")), "PNG"));
    QCOMPARE(copied.size(), QSize(5000, 100));

    // Save, cancelled: the hint comes back.
    m_chooser.saveAnswer = false;
    viewer.choose(QStringLiteral("save"));
    QVERIFY(QTest::qWaitFor([&] { return !viewer.working(); }, 5000));
    QVERIFY(!viewer.statusText());
    QCOMPARE(viewer.statusLine(), QStringLiteral("Click to return to chat · Right-click for options"));
    QCOMPARE(m_chooser.titles.last(), QStringLiteral("Save image"));
    m_chooser.saveAnswer = true;
    viewer.choose(QStringLiteral("save"));
    QVERIFY(QTest::qWaitFor([&] { return !viewer.working(); }, 5000));
    QCOMPARE(viewer.statusLine(), QStringLiteral("Image saved."));
    QCOMPARE(m_chooser.savedName, QStringLiteral("wide.png"));
    // Every action of one opening uses the same download whole: the save
    // after a copy writes the server's bytes, not what the copy left over.
    const auto stored = run(m_p.me->api()->fileBytes(fileId));
    QVERIFY(stored.value && !stored.value->isEmpty());
    QCOMPARE(m_chooser.savedBytes, *stored.value);
    {
      ImageViewerDialogState again;
      again.setChat(m_p.me.get());
      again.setFile(fileId, QStringLiteral("wide.png"));
      again.setFileChooser(&m_chooser);
      again.open();
      const QStringList steps{QStringLiteral("save"), QStringLiteral("copy"), QStringLiteral("save"),
                              QStringLiteral("save")};
      for (const QString& step : steps) {
        m_chooser.savedBytes.clear();
        again.choose(step);
        QVERIFY(QTest::qWaitFor([&] { return !again.working(); }, 5000));
        QCOMPARE(again.statusLine(),
                 step == QLatin1String("copy") ? QStringLiteral("Image copied.") : QStringLiteral("Image saved."));
        if (step == QLatin1String("save")) QCOMPARE(m_chooser.savedBytes, *stored.value);
      }
    }

    // Share twice: two messages holding only the file, each with its own key.
    QSignalSpy shareDialog(&viewer, &ImageViewerDialogState::shareDialogRequested);
    for (int i = 0; i < 2; ++i) {
      viewer.choose(QStringLiteral("share"));
      QCOMPARE(shareDialog.size(), i + 1);
      viewer.shareChosen(id(channel));
      QVERIFY(QTest::qWaitFor([&] { return !viewer.working(); }, 5000));
      QCOMPARE(viewer.statusLine(),
               QStringLiteral("Shared to #") + channel.value(QStringLiteral("name")).toString() + QStringLiteral("."));
    }
    const auto shared = fetchMessages(*m_p.me, id(channel));
    QCOMPARE(shared.size(), 2);
    for (const auto& message : shared) {
      QCOMPARE(message.value(QStringLiteral("file_id")).toString(), fileId);
      QCOMPARE(message.value(QStringLiteral("body")).toString(), QString());
    }
    QVERIFY(shared[0].value(QStringLiteral("id")) != shared[1].value(QStringLiteral("id")));
    // Cancelling the channel choice changes nothing.
    viewer.choose(QStringLiteral("share"));
    viewer.shareChosen(QString());
    QVERIFY(!viewer.working());
    QCOMPARE(fetchMessages(*m_p.me, id(channel)).size(), 2);

    // A download that failed makes every action fail with its text.
    ImageViewerDialogState missing;
    missing.setChat(m_p.me.get());
    missing.setFile(QStringLiteral("no-such-file"), QStringLiteral("gone.png"));
    missing.open();
    QVERIFY(QTest::qWaitFor([&] { return !missing.loading(); }, 5000));
    QCOMPARE(missing.failure(), QStringLiteral("This image could not be loaded. Close it and try again."));
    missing.choose(QStringLiteral("copy"));
    QVERIFY(QTest::qWaitFor([&] { return !missing.working(); }, 5000));
    QVERIFY(missing.statusLine().startsWith(QStringLiteral("Could not copy image: ")));

    // An animated GIF: the clipboard gets its first frame, as PNG.
    {
      const QString gifPath = files.filePath(QStringLiteral("blink.gif"));
      QFile gifFile(gifPath);
      QVERIFY(gifFile.open(QIODevice::WriteOnly));
      gifFile.write(twoFrameGif());
      gifFile.close();
      QBuffer check;
      check.setData(twoFrameGif());
      QImageReader frames(&check, "gif");
      QCOMPARE(frames.imageCount(), 2);
      const auto gifUpload =
          run(m_p.me->api()->upload(QStringLiteral("/api/files"), gifPath, false, {}, QStringLiteral("blink.gif")));
      QVERIFY(gifUpload.value);
      ImageViewerDialogState animated;
      animated.setChat(m_p.me.get());
      animated.setFile(gifUpload.value->value(QStringLiteral("id")).toString(), QStringLiteral("blink.gif"));
      animated.setFileChooser(&m_chooser);
      animated.open();
      animated.choose(QStringLiteral("copy"));
      QVERIFY(QTest::qWaitFor([&] { return !animated.working(); }, 5000));
      QCOMPARE(animated.statusLine(), QStringLiteral("Image copied."));
      const QMimeData* gifMime = QGuiApplication::clipboard()->mimeData();
      QVERIFY(gifMime && gifMime->hasFormat(QStringLiteral("image/png")));
      QImage first;
      QVERIFY(first.loadFromData(gifMime->data(QStringLiteral("image/png")), "PNG"));
      QCOMPARE(first.size(), QSize(2, 2));
      QCOMPARE(first.pixel(1, 1), qRgb(36, 102, 76));
    }

    // Bytes that are no picture.
    QCOMPARE(ImageViewerDialogState::decodeBounded(QByteArray("not a picture")).isNull(), true);
  }

  // The row's actions: entries by author and kind, copy, edit and pin
  // through the server, failures to the workspace's error line.
  void rowActions() {
    const QJsonObject channel = newChannel();
    auto state = pane(channel, *m_p.me);
    state->edit(QStringLiteral("Draft of the plan"));
    state->enterPressed(false, false);
    QVERIFY(QTest::qWaitFor([&] { return state->messages()->count() == 1 && !state->sending(); }, 5000));
    post(*m_p.partner, id(channel), QStringLiteral("Looks good"));
    QVERIFY(QTest::qWaitFor([&] { return state->messages()->count() == 2; }, 5000));
    const QJsonObject mine = state->scope()->messages().first();
    const QJsonObject theirs = state->scope()->messages().last();

    const auto values = [](const QVariantList& entries) {
      QStringList out;
      for (const auto& entry : entries) out << entry.toMap().value(QStringLiteral("text")).toString();
      return out;
    };
    MessageTileState tile;
    tile.setChat(state->scope());
    tile.setReplyEnabled(true);
    tile.setMessage(mine);
    QVERIFY(tile.mine());
    QCOMPARE(values(tile.menuEntries()), (QStringList{"Reply", "Copy text", "Pin message", "Edit message"}));
    MessageTileState other;
    other.setChat(state->scope());
    other.setMessage(theirs);
    QVERIFY(!other.mine());
    QCOMPARE(values(other.menuEntries()), (QStringList{"Copy text", "Pin message"}));

    tile.action(QStringLiteral("copy"));
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Draft of the plan"));

    // Edits are trimmed; an empty result sends nothing.
    QSignalSpy editDialog(&tile, &MessageTileState::editRequested);
    tile.action(QStringLiteral("edit"));
    QCOMPARE(editDialog.size(), 1);
    tile.submitEdit(QStringLiteral("   "));
    tile.submitEdit(QStringLiteral("  Final plan \n"));
    QVERIFY(QTest::qWaitFor(
        [&] {
          return findMessage(state->scope()->messages(), id(mine)).value(QStringLiteral("body")).toString() ==
                 QStringLiteral("Final plan");
        },
        5000));
    const QJsonObject edited = findMessage(state->scope()->messages(), id(mine));
    tile.setMessage(edited);
    QVERIFY(tile.edited());

    tile.action(QStringLiteral("pin"));
    QVERIFY(QTest::qWaitFor(
        [&] {
          return findMessage(state->scope()->messages(), id(mine)).value(QStringLiteral("pinned")).toInteger() == 1;
        },
        5000));
    tile.setMessage(findMessage(state->scope()->messages(), id(mine)));
    QVERIFY(tile.pinned());
    QCOMPARE(values(tile.menuEntries())[2], QStringLiteral("Unpin message"));
    tile.action(QStringLiteral("pin"));
    QVERIFY(QTest::qWaitFor(
        [&] {
          return findMessage(state->scope()->messages(), id(mine)).value(QStringLiteral("pinned")).toInteger() == 0;
        },
        5000));

    // A message the server does not know: the failure reaches the root state.
    QJsonObject ghost = mine;
    ghost.insert(QStringLiteral("id"), QStringLiteral("no-such-message"));
    tile.setMessage(ghost);
    tile.action(QStringLiteral("pin"));
    QVERIFY(QTest::qWaitFor([&] { return m_p.me->error().has_value(); }, 5000));

    // The same failure after the row that asked was let go: still reported.
    m_p.me->clearError();
    {
      auto recycled = std::make_unique<MessageTileState>();
      recycled->setChat(state->scope());
      recycled->setMessage(ghost);
      recycled->action(QStringLiteral("pin"));
    }
    QVERIFY(QTest::qWaitFor([&] { return m_p.me->error().has_value(); }, 5000));
  }

  // General holds every channel's messages and labels the others.
  void generalLabelsOtherChannels() {
    const QJsonObject channel = newChannel();
    auto general = pane(channelNamed(*m_p.me, QStringLiteral("general")), *m_p.me);
    auto room = pane(channel, *m_p.me);
    const QJsonObject elsewhere = post(*m_p.partner, id(channel), QStringLiteral("in a room"));
    const QJsonObject here = post(*m_p.partner, QStringLiteral("general"), QStringLiteral("in general"));
    QVERIFY(QTest::qWaitFor(
        [&] {
          return !findMessage(general->scope()->messages(), id(elsewhere)).isEmpty() &&
                 !findMessage(general->scope()->messages(), id(here)).isEmpty();
        },
        5000));
    QVERIFY(general->showChannelFor(elsewhere));
    QVERIFY(!general->showChannelFor(here));
    QVERIFY(!room->showChannelFor(elsewhere));
    MessageTileState tile;
    tile.setChat(general->scope());
    tile.setMessage(elsewhere);
    QCOMPARE(tile.channelTag(), QStringLiteral("# ") + channel.value(QStringLiteral("name")).toString());
    QCOMPARE(general->subtitle(), QStringLiteral("Your full conversation, including projects and ideas."));
    QCOMPARE(general->hint(), QStringLiteral("Message #general"));
    QCOMPARE(room->title(), QStringLiteral("Room") + channel.value(QStringLiteral("name")).toString().mid(4));
    QCOMPARE(room->subtitle(), channel.value(QStringLiteral("description")).toString());
  }

  void notebookChannelsNeverMark() {
    for (const QString& name : {QStringLiteral("projects"), QStringLiteral("ideas")}) {
      const QJsonObject channel = channelNamed(*m_p.me, name);
      QVERIFY(!channel.isEmpty());
      auto state = pane(channel, *m_p.me);
      post(*m_p.partner, id(channel), QStringLiteral("note for ") + name);
      QVERIFY(QTest::qWaitFor([&] { return !state->lastMessageId().isEmpty(); }, 5000));
      QTest::qWait(100);
      QCOMPARE(state->readMarkRequests(), 0);
    }
  }

  // A pane that starts at the top stays there for its first messages, but
  // follows later ones while the reader is near the end.
  void following() {
    const QJsonObject channel = newChannel();
    post(*m_p.partner, id(channel), QStringLiteral("before"));
    auto state = std::make_unique<ChannelPaneState>();
    QSignalSpy toBottom(state.get(), &ChannelPaneState::toBottomRequested);
    state->setWorkspace(m_p.me.get());
    state->setChannel(channel);
    state->setProperty("startAtTop", true);
    state->setScrollKnown(true);
    state->setDistanceFromEnd(500);
    state->start();
    QVERIFY(QTest::qWaitFor([&] { return !state->lastMessageId().isEmpty(); }, 5000));
    QTest::qWait(100);
    QCOMPARE(toBottom.size(), 0);

    state->setDistanceFromEnd(159);
    post(*m_p.partner, id(channel), QStringLiteral("after"));
    QVERIFY(toBottom.wait(5000));

    toBottom.clear();
    state->setDistanceFromEnd(160);
    post(*m_p.partner, id(channel), QStringLiteral("later"));
    QVERIFY(QTest::qWaitFor([&] { return state->messages()->count() == 3; }, 5000));
    QTest::qWait(100);
    QCOMPARE(toBottom.size(), 0);
  }

  // After the connection comes back, every pane reloads what it missed.
  void reloadOnReconnected() {
    const QJsonObject channel = newChannel();
    auto state = pane(channel, *m_p.me);
    QVERIFY(m_p.server.restart());
    // Posted while our socket is still waiting to reconnect: no event reaches us.
    QVERIFY(QTest::qWaitFor([&] { return !m_p.me->connected(); }, 5000));
    const QJsonObject missed = post(*m_p.partner, id(channel), QStringLiteral("while you were away"));
    QVERIFY(!missed.isEmpty());
    QVERIFY(QTest::qWaitFor([&] { return m_p.me->connected(); }, 40000));
    QVERIFY(QTest::qWaitFor([&] { return state->messages()->count() == 1; }, 5000));
    QCOMPARE(state->messages()->idAt(0), id(missed));
    QVERIFY(QTest::qWaitFor([&] { return m_p.partner->connected(); }, 40000));
  }

  // The board selects, activates and orders against a live workspace.
  void boardFollowsTheWorkspace() {
    while (m_p.me->channels().size() < 5) QVERIFY(!newChannel().isEmpty());
    ChannelsBoardState board;
    board.setChat(m_p.me.get());
    board.setWidth(1000);
    const QList<QJsonObject> ordered = board.channels();
    QVERIFY(ordered.size() >= 4);
    QCOMPARE(id(ordered[0]), QStringLiteral("general"));
    QCOMPARE(id(ordered[1]), QStringLiteral("projects"));
    QCOMPARE(id(ordered[2]), QStringLiteral("ideas"));
    QVERIFY(!board.fitsAll());
    QVERIFY(board.showTabs());

    std::vector<std::unique_ptr<ChannelPaneState>> panes;
    for (const auto& channel : ordered) {
      panes.push_back(pane(channel, *m_p.me, false));
      board.registerPane(id(channel), panes.back().get());
    }
    // Only the pane at the scroll index is active; none while scrolling.
    QVERIFY(panes[0]->active());
    QVERIFY(!panes[1]->active());
    board.setScrollKnown(true);
    board.setMaxOffset(board.stride() * (ordered.size() - 1) + 24 - 12);
    board.scrollStarted();
    QVERIFY(!panes[0]->active());
    board.setScrollOffset(board.stride() * 1.6);
    QCOMPARE(board.scrollIndex(), 2);
    board.scrollEnded();
    QCOMPARE(board.activeId(), id(ordered[2]));
    QVERIFY(panes[2]->active());
    QVERIFY(panes[2]->property("selected").toBool());
    QVERIFY(QTest::qWaitFor([&] { return m_p.me->channelId() == id(ordered[2]); }, 2000));

    // A tab click: selected at once, current conversation after the frame.
    QSignalSpy animate(&board, &ChannelsBoardState::animateTo);
    board.focusChannel(id(ordered[3]));
    QCOMPARE(board.activeId(), id(ordered[3]));
    QVERIFY(QTest::qWaitFor([&] { return m_p.me->channelId() == id(ordered[3]); }, 2000));
    QVERIFY(animate.size() == 1 || animate.wait(1000));
    QCOMPARE(animate[0][0].toDouble(), std::min(3 * board.stride(), board.property("maxOffset").toDouble()));

    // Hidden: no pane is active.
    board.setVisible(false);
    for (const auto& p : panes) QVERIFY(!p->active());
    board.setVisible(true);

    // Widening until all fit jumps to the start and activates every pane;
    // narrowing again slides back to the selected pane.
    QSignalSpy jump(&board, &ChannelsBoardState::jumpTo);
    board.setWidth(5000);
    QVERIFY(board.fitsAll());
    QVERIFY(jump.wait(1000));
    QCOMPARE(jump[0][0].toDouble(), 0.0);
    for (const auto& p : panes) QVERIFY(p->active());
    animate.clear();
    board.setWidth(1000);
    QVERIFY(animate.wait(1000));
    QCOMPARE(animate.last()[0].toDouble(), std::min(3 * board.stride(), board.property("maxOffset").toDouble()));

    // openProject goes to the conversation of the project's stage; a
    // project that does not exist reports the server's sentence.
    const QJsonObject idea{{QStringLiteral("name"), QStringLiteral("Night market stall")},
                           {QStringLiteral("stage"), QStringLiteral("idea")}};
    const auto made = run(m_p.me->api()->request(QStringLiteral("/api/projects"), QStringLiteral("POST"), idea));
    QVERIFY2(made.value, qPrintable(made.errorText()));
    QVERIFY(!run(board.openProject(made.value->toObject().value(QStringLiteral("id")).toString())).error);
    QVERIFY(!m_p.me->error());
    QCOMPARE(board.activeId(), id(channelNamed(*m_p.me, QStringLiteral("ideas"))));
    run(board.openProject(QStringLiteral("nope")));
    QCOMPARE(m_p.me->error(), std::optional<QString>(QStringLiteral("This project does not exist.")));
  }

 private:
  static bool isPictureRow(const QJsonObject& message) { return hollowmere::isPicture(message); }
};

QTEST_MAIN(ChannelPaneTest)
#include "tst_channel_pane.moc"
