// The pure rules of the conversation views and the workspace screen, as
// tables: sizes, pictures, initials, call cards, links, unread counts,
// notification texts, dates, the board's
// arithmetic, the row identity of the message list, the screen's layout
// flags, labels, menu, call button, channel names and invitation text.

#include "channels_board.h"
#include "desktop_alerts.h"
#include "platform/url_opener.h"
#include "texts.h"
#include "line_icon.h"
#include "message_format.h"
#include "message_tile.h"
#include "record_list_model.h"
#include "workspace_screen.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimeZone>

using namespace hollowmere;

namespace {
QJsonObject message(const QString& id, qint64 createdAt, const QString& body = {}) {
  return QJsonObject{
      {QStringLiteral("id"), id}, {QStringLiteral("created_at"), createdAt}, {QStringLiteral("body"), body}};
}
QStringList ids(const RecordListModel& model) {
  QStringList out;
  for (int i = 0; i < model.count(); ++i) out << model.idAt(i);
  return out;
}
QJsonObject obj(const char* json) { return QJsonDocument::fromJson(json).object(); }
}  // namespace

class ViewRules : public QObject {
  Q_OBJECT
 private slots:
  // Icon path data: letters touching numbers, lines, and arcs bending the
  // way the sweep flag says.
  void iconPathData_data() {
    // Each row pairs SVG-style path data with the bounding box its drawn path must have, so the
    // rows check the parser only through the geometry it produces.
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QRectF>("bounds");
    // H and V move along one axis only: M4 6 starts the path, H18 takes x to 18 and V14.5 takes y
    // to 14.5, so x runs 4..18 and y runs 6..14.5, giving a 14 by 8.5 box.
    QTest::newRow("lines") << QByteArray("M4 6 H18 V14.5 L4 6 Z") << QRectF(4, 6, 14, 8.5);
    // The endpoints (3,12) and (21,12) lie 18 apart, exactly twice the radius 9, so the arc is a
    // half circle about (12,12); with sweep flag 1 it must pass through y=3, giving top 3 and
    // height 9.
    QTest::newRow("upper half circle") << QByteArray("M3 12 A9 9 0 1 1 21 12") << QRectF(3, 3, 18, 9);
    // The same arc with sweep flag 0 bends the other way through y=21, so the box starts at y=12
    // and still has height 9.
    QTest::newRow("lower half circle") << QByteArray("M3 12 A9 9 0 1 0 21 12") << QRectF(3, 12, 18, 9);
    // Radius 2 from (4,6) to (6,4) is a quarter circle, so the box is just the 2 by 2 square
    // between the two endpoints.
    QTest::newRow("rounded corner") << QByteArray("M4 6 A2 2 0 0 1 6 4") << QRectF(4, 4, 2, 2);
    // The expected box spans only (1,1) to (3,3), so Q and the numbers 5 5 after it must add no
    // point to the path; parsing resumes at L.
    QTest::newRow("unknown command skipped") << QByteArray("M1 1 Q 5 5 L3 3") << QRectF(1, 1, 2, 2);
  }
  void iconPathData() {
    QFETCH(QByteArray, data);
    QFETCH(QRectF, bounds);
    // Each edge is compared within 0.05 rather than exactly, because arcs come out as computed
    // curves whose extremes can carry small floating-point error.
    const QRectF got = LineIcon::fromPathData(data).boundingRect();
    // On failure the message prints the box that was actually produced, so a broken row shows its
    // real geometry and not only a false.
    QVERIFY2(
        std::abs(got.left() - bounds.left()) < 0.05 && std::abs(got.top() - bounds.top()) < 0.05 &&
            std::abs(got.width() - bounds.width()) < 0.05 && std::abs(got.height() - bounds.height()) < 0.05,
        qPrintable(QStringLiteral("%1,%2 %3x%4").arg(got.left()).arg(got.top()).arg(got.width()).arg(got.height())));
  }

  // Sizes use 1024-based units with one decimal: 1023 stays in bytes, and 1048575 / 1024 =
  // 1023.999, which prints as 1024.0 KB, so a value is promoted to MB only once it reaches 1048576
  // bytes.
  void fileSizes_data() {
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << qint64(0) << "0 B";
    QTest::newRow("below a kilobyte") << qint64(1023) << "1023 B";
    QTest::newRow("one kilobyte") << qint64(1024) << "1.0 KB";
    QTest::newRow("last kilobytes") << qint64(1048575) << "1024.0 KB";
    QTest::newRow("one megabyte") << qint64(1048576) << "1.0 MB";
    // 1572864 / 1048576 = 1.5 exactly; 104857600 on the next row is 100 × 1048576.
    QTest::newRow("one and a half") << qint64(1572864) << "1.5 MB";
    QTest::newRow("upload limit") << qint64(104857600) << "100.0 MB";
  }
  void fileSizes() {
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QCOMPARE(fileSize(bytes), text);
  }

  // Rows decide picture-ness from file_name and file_size: the extension is matched without regard
  // to case and only at the end of the name, and a GIF must stay below 15 × 1048576 = 15728640
  // bytes.
  void pictures_data() {
    QTest::addColumn<QJsonObject>("message");
    QTest::addColumn<bool>("picture");
    // A size of 0 does not disqualify a PNG; only the GIF rows exercise a size limit.
    QTest::newRow("upper-case png of 0 bytes") << obj(R"({"file_name":"photo.PNG","file_size":0})") << true;
    QTest::newRow("jpeg") << obj(R"({"file_name":"a.jpeg","file_size":10})") << true;
    QTest::newRow("jpg") << obj(R"({"file_name":"a.JpG","file_size":10})") << true;
    QTest::newRow("webp") << obj(R"({"file_name":"a.webp","file_size":10})") << true;
    QTest::newRow("gif below 15 MiB") << obj(R"({"file_name":"clip.gif","file_size":15728639})") << true;
    // 15728640 is exactly 15 MiB and is refused, so the GIF bound is strict: one byte less on the
    // previous row passes.
    QTest::newRow("gif of exactly 15 MiB") << obj(R"({"file_name":"clip.gif","file_size":15728640})") << false;
    QTest::newRow("text") << obj(R"({"file_name":"notes.txt","file_size":1})") << false;
    QTest::newRow("extension in the middle") << obj(R"({"file_name":"a.png.txt","file_size":1})") << false;
    // Without a file_name nothing is a picture, but a GIF with no file_size on the next row still
    // counts, so a missing size does not trip the GIF limit.
    QTest::newRow("no name") << obj(R"({"file_size":1})") << false;
    QTest::newRow("no size") << obj(R"({"file_name":"x.gif"})") << true;
  }
  void pictures() {
    QFETCH(QJsonObject, message);
    QFETCH(bool, picture);
    QCOMPARE(isPicture(message), picture);
  }

  // Initials come from at most the first two words, upper-cased; any run of spaces or tabs
  // separates words, and a name with no word gives "?".
  void avatarInitials_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("initials");
    // "ada de lovelace" yields A from "ada" and D from "de"; the third word is never reached.
    QTest::newRow("three words") << "ada de lovelace"
                                 << "AD";
    QTest::newRow("one word") << "sam"
                              << "S";
    QTest::newRow("runs of space") << "  mira \t  ko  "
                                   << "MK";
    QTest::newRow("blank") << "   "
                           << "?";
    QTest::newRow("empty") << ""
                           << "?";
    // The first letter is e followed by a combining acute accent; the accent travels with the
    // letter, so the initial is E plus the same mark, not a bare E.
    QTest::newRow("combining mark stays with its letter")
        << QString::fromUtf8("e\u0301lise noor") << QString::fromUtf8("E\u0301N");
    // The first character lies outside the Basic Multilingual Plane and takes two UTF-16 units;
    // both units must stay together in the result, followed by X from "x".
    QTest::newRow("surrogate pair") << QString::fromUtf8("\U0001D400bc x") << QString::fromUtf8("\U0001D400X");
  }
  void avatarInitials() {
    QFETCH(QString, name);
    QFETCH(QString, initials);
    QCOMPARE(hollowmere::initials(name), initials);
  }

  // Titles key on media_type (absent means voice), solo_recording (nonzero wins over media type)
  // and call_state; declined, missed and cancelled have their own titles whatever the media, and
  // an unknown state falls back to the plain media title.
  void callTitles_data() {
    QTest::addColumn<QJsonObject>("message");
    QTest::addColumn<QString>("title");
    QTest::newRow("voice ringing") << obj(R"({"call_state":"ringing"})") << "Voice call · ringing";
    QTest::newRow("video active") << obj(R"({"media_type":"video","call_state":"active"})") << "Video call in progress";
    QTest::newRow("solo beats video") << obj(R"({"media_type":"video","solo_recording":1,"call_state":"ended"})")
                                      << "Solo recording";
    QTest::newRow("solo flag 0") << obj(R"({"media_type":"audio","solo_recording":0,"call_state":"ended"})")
                                 << "Voice call";
    QTest::newRow("declined") << obj(R"({"media_type":"video","call_state":"declined"})") << "Call declined";
    QTest::newRow("missed") << obj(R"({"call_state":"missed"})") << "Missed call";
    QTest::newRow("cancelled") << obj(R"({"call_state":"cancelled"})") << "Call cancelled";
    QTest::newRow("unknown state") << obj(R"({"call_state":"whatever"})") << "Voice call";
    // A duration appears once both call_answered_at and call_ended_at are set, in whole minutes
    // rounded up: 61000 ms is 61 s, and ceil(61 / 60) = 2.
    QTest::newRow("61 s round up") << obj(R"({"call_state":"ended","call_answered_at":0,"call_ended_at":61000})")
                                   << "Voice call · 2 min";
    // Equal answer and end times give 0 minutes, so a zero-length call still shows its duration
    // rather than none.
    QTest::newRow("same instant") << obj(R"({"call_state":"ended","call_answered_at":5,"call_ended_at":5})")
                                  << "Voice call · 0 min";
    QTest::newRow("exactly a minute") << obj(R"({"call_state":"ended","call_answered_at":0,"call_ended_at":60000})")
                                      << "Voice call · 1 min";
    // A null call_ended_at leaves no duration, and the active state then gives the in-progress
    // title.
    QTest::newRow("answered, not ended") << obj(R"({"call_state":"active","call_answered_at":0,"call_ended_at":null})")
                                         << "Voice call in progress";
  }
  void callTitles() {
    QFETCH(QJsonObject, message);
    QFETCH(QString, title);
    QCOMPARE(callTitle(message), title);
  }

  // The detail line of a call card, and whether the card opens anything: a
  // call nobody answered has no recording to promise, whatever its fields say,
  // and neither has a video call whose replay is off.
  void callDetails_data() {
    // Each row pairs a call message with its detail line and with whether its card may open once
    // the view allows opening.
    QTest::addColumn<QJsonObject>("message");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<bool>("opens");
    // For video the replay_status picks the text; every replay state listed here opens the card.
    QTest::newRow("video ready") << obj(R"({"media_type":"video","replay_status":"ready"})") << "Replay call" << true;
    QTest::newRow("solo ready") << obj(R"({"media_type":"video","solo_recording":1,"replay_status":"ready"})")
                                << "Replay recording" << true;
    QTest::newRow("partial") << obj(R"({"media_type":"video","replay_status":"partial"})") << "Replay partial recording"
                             << true;
    QTest::newRow("processing") << obj(R"({"media_type":"video","replay_status":"processing"})")
                                << "Preparing shared replay…" << true;
    QTest::newRow("failed") << obj(R"({"media_type":"video","replay_status":"failed"})") << "Recording needs attention"
                            << true;
    QTest::newRow("recording") << obj(R"({"media_type":"video","replay_status":"recording"})")
                               << "Recording in progress" << true;
    // A video call with no replay_status at all, ringing or ended, promises a recording and
    // transcript and still opens.
    QTest::newRow("video none") << obj(R"({"media_type":"video","call_state":"ended"})")
                                << "Call recording & transcript" << true;
    QTest::newRow("video ringing, recorded")
        << obj(R"({"media_type":"video","call_state":"ringing","replay_status":"awaiting_media"})")
        << "Call recording & transcript" << true;
    // Once answered, a video call with replay off is "Not recorded" and does not open, even though
    // the answer and end times would give it a duration.
    QTest::newRow("video answered without consent")
        << obj(R"({"media_type":"video","call_state":"ended","call_answered_at":0,"call_ended_at":60000,)"
               R"("replay_status":"off","transcript_status":"off"})")
        << "Not recorded" << false;
    QTest::newRow("video in progress, not recorded")
        << obj(R"({"media_type":"video","call_state":"active","replay_status":"off"})") << "Not recorded" << false;
    QTest::newRow("video ringing, not recorded")
        << obj(R"({"media_type":"video","call_state":"ringing","replay_status":"off"})") << "Not recorded" << false;
    QTest::newRow("declined video") << obj(R"({"media_type":"video","call_state":"declined","replay_status":"off"})")
                                    << "Not recorded" << false;
    // A declined call shows "Not recorded" even when replay_status claims ready, so call_state is
    // weighed before the replay state.
    QTest::newRow("declined video with a stray replay state")
        << obj(R"({"media_type":"video","call_state":"declined","replay_status":"ready"})") << "Not recorded" << false;
    QTest::newRow("missed video")
        << obj(R"({"media_type":"video","call_state":"missed","replay_status":"awaiting_media"})") << "Not recorded"
        << false;
    // solo_recording does not rescue a cancelled call: it is still "Not recorded" and closed.
    QTest::newRow("cancelled solo") << obj(R"({"media_type":"video","solo_recording":1,"call_state":"cancelled"})")
                                    << "Not recorded" << false;
    QTest::newRow("missed voice") << obj(R"({"call_state":"missed","transcript_status":"off"})") << "Not recorded"
                                  << false;
    QTest::newRow("declined voice") << obj(R"({"call_state":"declined","transcript_status":"awaiting_audio"})")
                                    << "Not recorded" << false;
    QTest::newRow("cancelled voice") << obj(R"({"call_state":"cancelled"})") << "Not recorded" << false;
    // Without media_type the call is voice, and transcript_status drives the text; replay_status
    // "ready" here does not produce "Replay call".
    QTest::newRow("voice ready") << obj(R"({"transcript_status":"ready","replay_status":"ready"})") << "View transcript"
                                 << true;
    QTest::newRow("voice processing") << obj(R"({"transcript_status":"processing"})") << "Transcribing on your server…"
                                      << true;
    QTest::newRow("voice partial") << obj(R"({"transcript_status":"partial"})") << "View partial transcript" << true;
    QTest::newRow("voice failed") << obj(R"({"transcript_status":"failed"})") << "Transcript needs attention" << true;
    QTest::newRow("voice awaiting") << obj(R"({"transcript_status":"awaiting_audio"})") << "Waiting for call audio"
                                    << true;
    // A voice call with no transcript_status opens to generic details, and so does a ringing one
    // with transcript off on the next row, unlike a ringing video call with replay off.
    QTest::newRow("voice ended, none") << obj(R"({"call_state":"ended"})") << "Call details" << true;
    QTest::newRow("voice ringing") << obj(R"({"call_state":"ringing","transcript_status":"off"})") << "Call details"
                                   << true;
    // A voice call that was answered with transcript off is "Not recorded", whether it has ended
    // or is still active as in the last row.
    QTest::newRow("voice answered without recording")
        << obj(R"({"call_state":"ended","call_answered_at":0,"call_ended_at":60000,"transcript_status":"off"})")
        << "Not recorded" << false;
    QTest::newRow("voice in progress, not recorded")
        << obj(R"({"call_state":"active","call_answered_at":0,"transcript_status":"off"})") << "Not recorded" << false;
  }
  void callDetails() {
    QFETCH(QJsonObject, message);
    QFETCH(QString, detail);
    QFETCH(bool, opens);
    // callDetail is checked before "kind" is added, so the detail text does not depend on the
    // message being marked as a call.
    QCOMPARE(callDetail(message), detail);
    // The tile is given kind "call" because callOpens is checked on call messages only here.
    message.insert(QStringLiteral("kind"), QStringLiteral("call"));
    MessageTileState tile;
    tile.setMessage(message);
    // A fresh tile refuses to open every call, whatever the message says, until openCallEnabled is
    // switched on.
    QVERIFY(!tile.callOpens());
    // Set by name through Qt's property system, as a view binding would set it, rather than
    // through a setter.
    tile.setProperty("openCallEnabled", true);
    // With opening enabled the tile must agree with the opens column, so callOpens applies the
    // same closed cases as the "Not recorded" rows.
    QCOMPARE(tile.callOpens(), opens);
  }

  // Web and mail addresses become links, cut before the sentence's own
  // punctuation; every other scheme stays text, and so does markup. A mail
  // link leads to the address with at most its subject and body.
  void linkedBodies_data() {
    QTest::addColumn<QString>("body");
    QTest::addColumn<QStringList>("links");
    // Where the links lead, when that differs from their text.
    QTest::addColumn<QStringList>("targets");
    // An empty targets list means each link leads to exactly its own text; the slot substitutes
    // links for targets in that case.
    const QStringList same;
    QTest::newRow("none") << "see you at nine" << QStringList() << same;
    QTest::newRow("https with query") << "go to https://example.com/a?b=1&c=2 now"
                                      << QStringList{"https://example.com/a?b=1&c=2"} << same;
    // The drawn text keeps the typed case, but the href has a lower-case scheme and host, which
    // QUrl normalization produces.
    QTest::newRow("http upper case") << "HTTP://Example.com/x" << QStringList{"HTTP://Example.com/x"}
                                     << QStringList{"http://example.com/x"};
    // The closing full stop belongs to the sentence and stays outside the link.
    QTest::newRow("sentence end") << "Read https://example.com/page." << QStringList{"https://example.com/page"}
                                  << same;
    // An unmatched closing bracket is dropped from the link, while the next row keeps brackets
    // that open and close inside the address.
    QTest::newRow("in brackets") << "(see https://example.com/x)" << QStringList{"https://example.com/x"} << same;
    QTest::newRow("own brackets") << "https://en.example.org/wiki/Lake_(disambiguation)"
                                  << QStringList{"https://en.example.org/wiki/Lake_(disambiguation)"} << same;
    QTest::newRow("mail") << "write to mailto:ann@example.com, please" << QStringList{"mailto:ann@example.com"} << same;
    // A bare address becomes a mailto: target; the final full stop is excluded and the "+" part
    // before the @ is kept.
    QTest::newRow("plain mail") << "write to ann.lee+trips@mail.example.com."
                                << QStringList{"ann.lee+trips@mail.example.com"}
                                << QStringList{"mailto:ann.lee+trips@mail.example.com"};
    QTest::newRow("plain mail in brackets")
        << "(ann@example.com) or Bo@Example.org" << QStringList{"ann@example.com", "Bo@Example.org"}
        << QStringList{"mailto:ann@example.com", "mailto:Bo@Example.org"};
    // The visible link keeps the attach parameter, but the href leads only to the address, so what
    // is shown and where it leads can differ.
    QTest::newRow("mail with an attachment") << "mailto:ann@example.com?attach=/home/me/.ssh/id_ed25519"
                                             << QStringList{"mailto:ann@example.com?attach=/home/me/.ssh/id_ed25519"}
                                             << QStringList{"mailto:ann@example.com"};
    // Only subject and body reach the href, in that order, with the key written as lower-case
    // "subject"; cc, bcc and to are all dropped.
    QTest::newRow("mail with subject, body and copies")
        << "mailto:ann@example.com?cc=eve@example.com&Subject=Trip%20plan&bcc=eve@example.com&body=Sat%26Sun&to=eve@example.com"
        << QStringList{"mailto:ann@example.com?cc=eve@example.com&Subject=Trip%20plan&bcc=eve@example.com&body=Sat%26Sun&to=eve@example.com"}
        << QStringList{"mailto:ann@example.com?subject=Trip%20plan&body=Sat%26Sun"};
    // None of these become links: no local part, no domain, a domain without a dot, a numeric
    // pair, mailto: with only parameters, and two comma-joined addresses.
    QTest::newRow("not mail addresses") << "@ann, ann@, ann@example, 1.2@3.4, mailto:?to=ann@example.com and "
                                           "mailto:a@b.example,c@d.example"
                                        << QStringList() << same;
    // An address inside a web link stays part of that single link and is not linked a second time
    // as mail.
    QTest::newRow("mail inside a web address")
        << "https://example.com/?to=ann@example.com" << QStringList{"https://example.com/?to=ann@example.com"} << same;
    QTest::newRow("two") << "https://a.example and https://b.example"
                         << QStringList{"https://a.example", "https://b.example"} << same;
    QTest::newRow("scheme alone") << "https:// and mailto: are not addresses" << QStringList() << same;
    QTest::newRow("other schemes") << "file:///etc/passwd javascript:alert(1) ftp://example.com" << QStringList()
                                   << same;
    QTest::newRow("inside a word") << "xhttps://example.com" << QStringList() << same;
    // The link ends at "<", and the tags after it stay visible text rather than turning x bold.
    QTest::newRow("markup stops it") << "https://example.com/<b>x</b>" << QStringList{"https://example.com/"} << same;
  }
  void linkedBodies() {
    QFETCH(QString, body);
    QFETCH(QStringList, links);
    QFETCH(QStringList, targets);
    // The second argument is the link colour; these rows check only text and targets, never the
    // colour.
    const QString html = linkedBody(body, QStringLiteral("#24664c"));
    // An empty result stands for "no links at all", so a body without links must come back empty
    // and every linked body non-empty.
    QCOMPARE(html.isEmpty(), links.isEmpty());
    if (html.isEmpty()) return;
    QTextDocument document;
    document.setHtml(html);
    // What is drawn is the body itself, markup and line breaks included.
    QCOMPARE(document.toPlainText(), body);
    QStringList found, hrefs;
    // Every block and fragment of the document is walked in order, so links are compared in
    // reading order, anchor text and href side by side.
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
      for (auto it = block.begin(); !it.atEnd(); ++it)
        if (it.fragment().charFormat().isAnchor()) {
          found << it.fragment().text();
          hrefs << it.fragment().charFormat().anchorHref();
        }
    QCOMPARE(found, links);
    QCOMPARE(hrefs, targets.isEmpty() ? links : targets);
  }

  // A tag, a link and an empty line in one body: toPlainText must return the same string, so the
  // italics show as literal tags and the blank line stays.
  void linkTextKeepsLinesAndMarkup() {
    QTextDocument document;
    document.setHtml(linkedBody(QStringLiteral("<i>first</i>\nhttps://example.com\n\nlast"), QStringLiteral("#000")));
    QCOMPARE(document.toPlainText(), QStringLiteral("<i>first</i>\nhttps://example.com\n\nlast"));
  }

  // What may leave the client, in the form it leaves in; empty when refused.
  void openableAddresses_data() {
    // safeForm gives the address in the form that may be opened, or an empty URL when refused;
    // acceptable must agree with that emptiness.
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("opened");
    QTest::newRow("https") << "https://example.com/x"
                           << "https://example.com/x";
    QTest::newRow("http") << "http://127.0.0.1:8080/"
                          << "http://127.0.0.1:8080/";
    QTest::newRow("mailto") << "mailto:ann@example.com"
                            << "mailto:ann@example.com";
    QTest::newRow("mailto subject and body") << "mailto:ann@example.com?subject=Hi%20there&body=a%3Db%26c"
                                             << "mailto:ann@example.com?subject=Hi%20there&body=a%3Db%26c";
    // The attach parameter is removed and the rest is opened; with nothing left, no "?" remains.
    QTest::newRow("mailto attachment") << "mailto:ann@example.com?attach=/home/me/.ssh/id_ed25519"
                                       << "mailto:ann@example.com";
    // Parameter keys are matched without regard to case, so ATTACHMENT is dropped while subject
    // survives.
    QTest::newRow("mailto attachment, any case") << "mailto:ann@example.com?ATTACHMENT=%2Fetc%2Fpasswd&subject=x"
                                                 << "mailto:ann@example.com?subject=x";
    // Copies, extra recipients and other headers are removed, leaving only body.
    QTest::newRow("mailto copies and headers") << "mailto:ann@example.com?cc=eve@example.com&bcc=eve@example.com"
                                                  "&to=eve@example.com&In-Reply-To=x&body=hi"
                                               << "mailto:ann@example.com?body=hi";
    QTest::newRow("mailto fragment") << "mailto:ann@example.com#x"
                                     << "mailto:ann@example.com";
    // A mailto with no address, with only parameters, with two recipients, or with a name but no @
    // is refused outright.
    QTest::newRow("mailto nobody") << "mailto:"
                                   << "";
    QTest::newRow("mailto only parameters") << "mailto:?to=ann@example.com"
                                            << "";
    QTest::newRow("mailto two people") << "mailto:ann@example.com,eve@example.com"
                                       << "";
    QTest::newRow("mailto no address") << "mailto:ann"
                                       << "";
    // The %0A is an encoded line feed inside the address part, and such an address is refused
    // rather than cleaned.
    QTest::newRow("mailto hidden line break") << "mailto:ann@example.com%0Abcc:eve@example.com"
                                              << "";
    // An https URL with an empty host is refused, as are file, javascript, data, the custom scheme
    // and a relative path.
    QTest::newRow("no host") << "https:///path"
                             << "";
    QTest::newRow("file") << "file:///etc/passwd"
                          << "";
    QTest::newRow("javascript") << "javascript:alert(1)"
                                << "";
    QTest::newRow("data") << "data:text/html,<script>alert(1)</script>"
                          << "";
    QTest::newRow("custom scheme") << "hollowmere://open"
                                   << "";
    QTest::newRow("relative") << "/etc/passwd"
                              << "";
  }
  void openableAddresses() {
    QFETCH(QString, address);
    QFETCH(QString, opened);
    const QUrl safe = UrlOpener::safeForm(QUrl(address));
    // A refused address comes back as an empty QUrl, whose encoded form is empty, matching the ""
    // rows.
    QCOMPARE(QString::fromUtf8(safe.toEncoded()), opened);
    QCOMPARE(UrlOpener::acceptable(QUrl(address)), !opened.isEmpty());
  }

  void unreadBadges() {
    // Zero and negative counts give no badge at all; anything above 99 is capped as "99+".
    QCOMPARE(unreadBadge(0), QString());
    QCOMPARE(unreadBadge(-1), QString());
    QCOMPARE(unreadBadge(1), QStringLiteral("1"));
    QCOMPARE(unreadBadge(99), QStringLiteral("99"));
    QCOMPARE(unreadBadge(100), QStringLiteral("99+"));
    // unreadOf reads the "unread" field and gives 0 when it is missing.
    QCOMPARE(unreadOf(obj(R"({"id": "c"})")), 0);
    QCOMPARE(unreadOf(obj(R"({"unread": 4})")), 4);
  }

  // A bubble shows the sender and the first line; a bare attachment its
  // name; a long line is cut with an ellipsis.
  void notificationTexts() {
    QCOMPARE(DesktopAlerts::messageTitle(obj(R"({"user_name": "Ann"})")), QStringLiteral("Ann"));
    // Without user_name the title falls back to texts::yourPartnerCalling.
    QCOMPARE(DesktopAlerts::messageTitle(obj(R"({})")), texts::yourPartnerCalling);
    // The leading line break and the spaces around "Hello there" drop out and "second" is cut
    // away, so only the first non-empty line is shown, trimmed.
    QCOMPARE(DesktopAlerts::messageText(obj(R"({"body": "\n  Hello there \nsecond"})")), QStringLiteral("Hello there"));
    // An empty body falls back to the attachment's file_name.
    QCOMPARE(DesktopAlerts::messageText(obj(R"({"body": "", "file_name": "map.pdf"})")), QStringLiteral("map.pdf"));
    const QString longLine(500, QLatin1Char('a'));
    const QString cut = DesktopAlerts::messageText(QJsonObject{{QStringLiteral("body"), longLine}});
    // A 500-character line is cut so that the whole text, ellipsis included, is exactly textLimit
    // characters long.
    QCOMPARE(cut.size(), DesktopAlerts::textLimit);
    QVERIFY(cut.endsWith(QStringLiteral("…")));
  }

  // The test runs with TZ=UTC.
  void timesAndDays() {
    // The instant is 15:07 in UTC; with TZ=UTC the local clock reads the same.
    const qint64 at = QDateTime(QDate(2026, 3, 5), QTime(15, 7), Qt::UTC).toMSecsSinceEpoch();
    // Times use a 12-hour clock without a leading zero on the hour.
    QCOMPARE(shortTime(at), QStringLiteral("3:07 PM"));
    // 15 hours earlier is 00:07, which the 12-hour clock shows as 12:07 AM, not 0:07.
    QCOMPARE(shortTime(at - 15 * 3600000LL), QStringLiteral("12:07 AM"));
    // No timestamp gives an empty string.
    QCOMPARE(shortTime(std::nullopt), QString());
    // dayLabel takes the message time and the current local day; when they match the label is
    // "Today".
    QCOMPARE(dayLabel(at, localDay(at)), QStringLiteral("Today"));
    // With the current day one later, the label is the weekday and short date rather than a
    // relative word.
    QCOMPARE(dayLabel(at, localDay(at) + 1), QStringLiteral("Thursday, Mar 5"));
  }

  void boardLayout_data() {
    QTest::addColumn<double>("width");
    QTest::addColumn<int>("n");
    QTest::addColumn<bool>("fitsAll");
    QTest::addColumn<double>("paneWidth");
    QTest::addColumn<double>("rowWidth");
    // When panes fit, pane = (width − 24 − 12 × (n − 1)) / n and the row is the width itself:
    // (1100 − 24 − 24) / 3 = 350.67.
    QTest::newRow("1100, three fit") << 1100.0 << 3 << true << (1076.0 - 24) / 3 << 1100.0;
    // When panes do not fit they scroll; the row is n × pane + 12 × (n − 1) + 24 = 5 × 420 + 48 +
    // 24 = 2172.
    QTest::newRow("1000, five scroll") << 1000.0 << 5 << false << 420.0 << 2172.0;
    // At 250 wide the scrolling pane is held at 280, the lower bound, while the rows at 1000 and
    // 1067 show the upper bound of 420.
    QTest::newRow("250, lower clamp") << 250.0 << 3 << false << 280.0 << 3 * 280.0 + 48;
    // (1068 − 48) / 3 = 340 fits exactly, while 1067 gives 339.67 and falls back to scrolling, so
    // fitting needs a computed pane of at least 340.
    QTest::newRow("exact fit") << 1068.0 << 3 << true << 340.0 << 1068.0;
    QTest::newRow("a pixel short") << 1067.0 << 3 << false << 420.0 << 3 * 420.0 + 48;
    // One channel has no gaps: 600 − 24 = 576, and the row is the width.
    QTest::newRow("one channel") << 600.0 << 1 << true << 576.0 << 600.0;
  }
  void boardLayout() {
    QFETCH(double, width);
    QFETCH(int, n);
    QFETCH(bool, fitsAll);
    QFETCH(double, paneWidth);
    QFETCH(double, rowWidth);
    const BoardLayout layout = ChannelsBoardState::layoutFor(width, n);
    QCOMPARE(layout.fitsAll, fitsAll);
    QCOMPARE(layout.paneWidth, paneWidth);
    // The stride from one pane to the next is always the pane width plus the 12-pixel gap.
    QCOMPARE(layout.stride, paneWidth + 12);
    QCOMPARE(layout.rowWidth, rowWidth);
  }

  void scrollIndexes_data() {
    QTest::addColumn<double>("offset");
    QTest::addColumn<int>("index");
    // The index is offset / stride rounded to the nearest pane, with a stride of 432 and 5 panes:
    // 600 / 432 = 1.39 gives 1, and 700 / 432 = 1.62 gives 2.
    QTest::newRow("start") << 0.0 << 0;
    QTest::newRow("600 of 432") << 600.0 << 1;
    QTest::newRow("700 of 432") << 700.0 << 2;
    // 216 / 432 = 0.5 exactly, and a half rounds up to 1.
    QTest::newRow("half rounds up") << 216.0 << 1;
    QTest::newRow("row end") << 1172.0 << 3;
    // 5000 / 432 is about 11.6, clamped to the last pane, index 4; a negative offset clamps to 0.
    QTest::newRow("past the end clamps") << 5000.0 << 4;
    QTest::newRow("overscroll clamps") << -300.0 << 0;
  }
  void scrollIndexes() {
    QFETCH(double, offset);
    QFETCH(int, index);
    QCOMPARE(ChannelsBoardState::scrollIndexFor(offset, 432, 5), index);
  }

  void tabWidths() {
    // Three tabs at 700 share 700 − 48 = 652, so each is 217.33; four tabs at 700, or three at
    // 780, give 0.
    QCOMPARE(ChannelsBoardState::tabWidthFor(700, 3), (700.0 - 48) / 3);
    QCOMPARE(ChannelsBoardState::tabWidthFor(700, 4), 0.0);
    QCOMPARE(ChannelsBoardState::tabWidthFor(780, 3), 0.0);
  }

  void channelOrder() {
    // The input order is random, ideas, general, design, and then a second ideas.
    const QList<QJsonObject> channels{obj(R"({"id":"c1","name":"random"})"), obj(R"({"id":"c2","name":"ideas"})"),
                                      obj(R"({"id":"general","name":"lobby"})"), obj(R"({"id":"c4","name":"design"})"),
                                      obj(R"({"id":"c5","name":"ideas"})")};
    QStringList order;
    // Only the ids are collected, so the comparison sees the new order and not the names.
    for (const auto& c : ChannelsBoardState::orderedChannels(channels))
      order << c.value(QStringLiteral("id")).toString();
    // The id "general" counts; no "projects" moves "ideas" up; a second "ideas" stays in place.
    QCOMPARE(order, (QStringList{"general", "c2", "c1", "c4", "c5"}));
  }

  // Row 0 is the newest; older pages land at the end; a replaced message
  // changes in place.
  void messageRowsKeepIdentity() {
    // The true argument makes row 0 the newest message.
    RecordListModel model(true);
    // 20000 whole days after the epoch: a UTC midnight, so with TZ=UTC every offset below 86400000
    // falls on the same day as day, and day − 86400000 on the previous one.
    const qint64 day = 86400000LL * 20000;
    // Records arrive oldest first, yet the rows come out newest first.
    model.sync({message("3", day + 1000), message("4", day + 2000)});
    QCOMPARE(ids(model), (QStringList{"4", "3"}));
    // The spies count the model's insert, change and remove signals from here on, so every later
    // sync must show up as finer updates rather than a reset.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);

    // Older page in front, newer message behind.
    model.sync({message("1", day - 86400000), message("2", day + 500), message("3", day + 1000),
                message("4", day + 2000), message("5", day + 3000)});
    // "5" lands in front and the older "2" and "1" at the end, as two separate inserts.
    QCOMPARE(ids(model), (QStringList{"5", "4", "3", "2", "1"}));
    // QSignalSpy holds each signal's arguments as (parent, first, last), so [i][1] is the first
    // row inserted and [i][2] the last.
    QCOMPARE(inserted.size(), 2);
    QCOMPARE(inserted[0][1].toInt(), 0);
    // The second insert covers rows 3 to 4, the two older messages at the end.
    QCOMPARE(inserted[1][1].toInt(), 3);
    QCOMPARE(inserted[1][2].toInt(), 4);
    // resets() stays 0, so the merge never fell back to rebuilding the whole list.
    QCOMPARE(model.resets(), 0);
    // Separators: the oldest row, and the first message of the next day.
    QVERIFY(!model.separatorAt(4).isEmpty());
    QVERIFY(!model.separatorAt(3).isEmpty());
    QVERIFY(model.separatorAt(2).isEmpty());
    QVERIFY(model.separatorAt(0).isEmpty());

    // Only the signal from the next sync should be counted.
    changed.clear();
    model.sync({message("1", day - 86400000), message("2", day + 500), message("3", day + 1000, "edited"),
                message("4", day + 2000), message("5", day + 3000)});
    // Only the body of "3" changed, so exactly one dataChanged fires, at row 2, and the new body
    // is readable there.
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed[0][0].value<QModelIndex>().row(), 2);
    QCOMPARE(model.at(2).value(QStringLiteral("body")).toString(), QStringLiteral("edited"));

    model.sync({message("1", day - 86400000), message("3", day + 1000, "edited"), message("4", day + 2000),
                message("5", day + 3000)});
    // Dropping "2" from the input removes its row with one signal, without disturbing the others.
    QCOMPARE(removed.size(), 1);
    QCOMPARE(ids(model), (QStringList{"5", "4", "3", "1"}));
    QCOMPARE(model.resets(), 0);
    // "3" now follows a message of another day and carries the separator.
    QVERIFY(!model.separatorAt(2).isEmpty());

    // Only newer messages, then only an older page: the held rows stay.
    QList<QJsonObject> held{message("1", day - 86400000), message("3", day + 1000, "edited"), message("4", day + 2000),
                            message("5", day + 3000)};
    inserted.clear();
    // "6" is two days after day, so it becomes the new row 0, on a day of its own.
    held.append(message("6", day + 2 * 86400000));
    model.sync(held);
    // "0" lies three days before day and is the oldest, so it goes to the end, row 5.
    held.prepend(message("0", day - 3 * 86400000));
    model.sync(held);
    QCOMPARE(ids(model), (QStringList{"6", "5", "4", "3", "1", "0"}));
    QCOMPARE(inserted.size(), 2);
    // The two inserts land at row 0 and then row 5, with no reset between them.
    QCOMPARE(inserted[0][1].toInt(), 0);
    QCOMPARE(inserted[1][1].toInt(), 5);
    QCOMPARE(model.resets(), 0);
    // Row 0 starts a new day and row 5 is the oldest, so both carry separators; row 1, "5", shares
    // its day with "4".
    QVERIFY(!model.separatorAt(0).isEmpty());
    QVERIFY(model.separatorAt(1).isEmpty());
    QVERIFY(!model.separatorAt(5).isEmpty());

    // Oldest first, the same changes land at the other ends.
    RecordListModel ordered(false);
    QList<QJsonObject> list{message("b", day)};
    ordered.sync(list);
    list.append(message("c", day + 1));
    ordered.sync(list);
    list.prepend(message("a", day - 1));
    ordered.sync(list);
    QCOMPARE(ids(ordered), (QStringList{"a", "b", "c"}));
    QCOMPARE(ordered.resets(), 0);
  }

  void menuWithoutSession() {
    MessageTileState tile;
    // The message is pinned, has an empty body and has an attachment; the only entry left is
    // "Unpin message".
    tile.setMessage(obj(R"({"id":"1","body":"","file_id":"f","pinned":1})"));
    QVariantList entries = tile.menuEntries();
    // A bare attachment cannot be copied, and with no reply callback there is no "Reply".
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries[0].toMap().value("text").toString(), QStringLiteral("Unpin message"));
    // Even with reply enabled, this call message with body "hi" lists exactly two entries, copy
    // first and then "Pin message" because pinned is absent, so no Reply appears.
    tile.setReplyEnabled(true);
    tile.setMessage(obj(R"({"id":"1","body":"hi","kind":"call"})"));
    entries = tile.menuEntries();
    QCOMPARE(entries.size(), 2);
    QCOMPARE(entries[0].toMap().value("value").toString(), QStringLiteral("copy"));
    QCOMPARE(entries[1].toMap().value("text").toString(), QStringLiteral("Pin message"));
  }

  void screenLayoutFlags_data() {
    QTest::addColumn<double>("width");
    QTest::addColumn<double>("height");
    QTest::addColumn<double>("keyboard");
    QTest::addColumn<bool>("wide");
    QTest::addColumn<bool>("isShort");
    // wide holds from exactly 780 up, and isShort holds once the room left is below 500; 779.5 and
    // 499.5 fall on the other side.
    QTest::newRow("780 wide, 500 high") << 780.0 << 500.0 << 0.0 << true << false;
    QTest::newRow("779.5 wide, 499.5 high") << 779.5 << 499.5 << 0.0 << false << true;
    // The height left is height − keyboard: 800 − 300 = 500 is not short, but 800 − 300.5 = 499.5
    // is.
    QTest::newRow("keyboard leaves exactly 500") << 1280.0 << 800.0 << 300.0 << true << false;
    QTest::newRow("keyboard leaves 499.5") << 1280.0 << 800.0 << 300.5 << true << true;
  }
  void screenLayoutFlags() {
    QFETCH(double, width);
    QFETCH(double, height);
    QFETCH(double, keyboard);
    QFETCH(bool, wide);
    QFETCH(bool, isShort);
    QCOMPARE(WorkspaceScreenState::wideFor(width), wide);
    QCOMPARE(WorkspaceScreenState::shortFor(height, keyboard), isShort);

    // The state computes the same from the sizes its view reports.
    WorkspaceScreenState state;
    state.setAvailableWidth(width);
    state.setAvailableHeight(height);
    state.setKeyboardInset(keyboard);
    QCOMPARE(state.wide(), wide);
    QCOMPARE(state.isShort(), isShort);
  }

  void screenRightLabel_data() {
    QTest::addColumn<double>("windowWidth");
    QTest::addColumn<bool>("testMode");
    QTest::addColumn<QString>("label");
    // The label appears only when the window is wider than 1000; at exactly 1000 it is empty in
    // both modes.
    QTest::newRow("test mode, 1001") << 1001.0 << true << "Local testing · no password";
    QTest::newRow("test mode, 1000") << 1000.0 << true << "";
    QTest::newRow("signed in, 1001") << 1001.0 << false << "Private · 2 people";
    QTest::newRow("signed in, 1000") << 1000.0 << false << "";
  }
  void screenRightLabel() {
    QFETCH(double, windowWidth);
    QFETCH(bool, testMode);
    QFETCH(QString, label);
    QCOMPARE(WorkspaceScreenState::rightLabelFor(windowWidth, testMode), label);
  }

  void screenMenu() {
    // Each entry is flattened to "text=value", so a single comparison checks both the labels and
    // the order of entries.
    const auto texts = [](const QVariantList& entries) {
      QStringList out;
      for (const auto& entry : entries)
        out << entry.toMap().value("text").toString() + "=" + entry.toMap().value("value").toString();
      return out;
    };
    // With true the menu leaves out the invitation entry; with false it is added last.
    QCOMPARE(texts(WorkspaceScreenState::menuFor(true)),
             (QStringList{"Workspace settings=settings", "Create channel=channel"}));
    QCOMPARE(texts(WorkspaceScreenState::menuFor(false)),
             (QStringList{"Workspace settings=settings", "Create channel=channel", "Invite your partner=invite"}));
  }

  void callButtonEnabled_data() {
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("soloPreview");
    QTest::addColumn<bool>("call");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<bool>("enabled");
    // The first row is the only enabled case, and each other row flips one input, so any one of
    // disconnected, solo preview, a call, or busy turns the button off.
    QTest::newRow("connected and idle") << true << false << false << false << true;
    QTest::newRow("disconnected") << false << false << false << false << false;
    QTest::newRow("solo preview") << true << true << false << false << false;
    QTest::newRow("a call rings or runs") << true << false << true << false << false;
    QTest::newRow("an operation under way") << true << false << false << true << false;
  }
  void callButtonEnabled() {
    QFETCH(bool, connected);
    QFETCH(bool, soloPreview);
    QFETCH(bool, call);
    QFETCH(bool, busy);
    QFETCH(bool, enabled);
    QCOMPARE(WorkspaceScreenState::callEnabledFor(connected, soloPreview, call, busy), enabled);
  }

  // Each row of the banner's title and subtitle rules, first match wins.
  void callBannerTexts_data() {
    // Each row is a string of fact letters, whether a partner name is known, and the title and
    // subtitle expected from them.
    QTest::addColumn<QString>("facts");
    QTest::addColumn<bool>("named");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("subtitle");
    // Letters set a fact: s solo, c call record, i incoming, r ringing out,
    // m media connected, v video, R recording, q record requested.
    QTest::newRow("solo preview") << "sv" << true << "Camera preview · not recording"
                                  << "Try your camera or screen, then start recording when ready";
    // With c, a solo session shows its recording title with the duration; the subtitle mentions
    // recording only when R is also set, as the next row shows.
    QTest::newRow("solo recording") << "scvmR" << true << "Solo recording · 02:05"
                                    << "● Recording video, screen, and voices";
    QTest::newRow("solo record not yet connected") << "scvm" << true << "Solo recording · 02:05"
                                                   << "A private conversation";
    // An incoming call names the partner when known; the subtitle then depends on the record
    // request and on video versus voice.
    QTest::newRow("video rings in, recorded") << "civq" << true << "Sam is calling…"
                                              << "Recorded video call · both partners can replay it";
    QTest::newRow("voice rings in, transcript asked") << "ciq" << true << "Sam is calling…"
                                                      << "Your partner has requested a call transcript";
    QTest::newRow("voice rings in, no partner record") << "ci" << false << "Your partner is calling…"
                                                       << "A private conversation";
    // Ringing out uses "Calling … " with the name or a fallback, and the default subtitle even
    // when a record was requested.
    QTest::newRow("calling out") << "crvq" << true << "Calling Sam…"
                                 << "A private conversation";
    QTest::newRow("calling out, no partner record") << "crvq" << false << "Calling your partner…"
                                                    << "A private conversation";
    // A call that neither rings nor has media connected is still connecting.
    QTest::newRow("answered, not connected") << "cvq" << true << "Connecting audio…"
                                             << "A private conversation";
    // Connected calls show the media and the duration; the recording subtitle differs between
    // video and voice.
    QTest::newRow("video connected, recording") << "cvmR" << true << "Video call · 02:05"
                                                << "● Recording video, screen, and voices";
    QTest::newRow("voice connected, recording") << "cmR" << true << "Voice call · 02:05"
                                                << "● Recording for your shared transcript";
    QTest::newRow("voice connected") << "cm" << true << "Voice call · 02:05"
                                     << "A private conversation";
  }
  void callBannerTexts() {
    QFETCH(QString, facts);
    QFETCH(bool, named);
    QFETCH(QString, title);
    QFETCH(QString, subtitle);
    CallBannerFacts f;
    f.solo = facts.contains(QLatin1Char('s'));
    f.hasCall = facts.contains(QLatin1Char('c'));
    f.incoming = facts.contains(QLatin1Char('i'));
    // An incoming call also counts as ringing, so every row with i sets outgoingRinging too.
    f.outgoingRinging = facts.contains(QLatin1Char('r')) || f.incoming;
    f.mediaConnected = facts.contains(QLatin1Char('m'));
    f.video = facts.contains(QLatin1Char('v'));
    f.recording = facts.contains(QLatin1Char('R'));
    f.recordRequested = facts.contains(QLatin1Char('q'));
    if (named) f.partnerName = QStringLiteral("Sam");
    // The duration is fixed at 02:05, so only rows that show it differ in their titles.
    f.duration = QStringLiteral("02:05");
    QCOMPARE(WorkspaceScreenState::bannerTitleFor(f), title);
    QCOMPARE(WorkspaceScreenState::bannerSubtitleFor(f), subtitle);
  }

  void answerChoices_data() {
    QTest::addColumn<bool>("video");
    QTest::addColumn<bool>("requested");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("withoutRecording");
    // Only a voice call with a requested transcript also offers answering without recording; a
    // requested video gets "Answer & record" alone.
    QTest::newRow("recorded video: record or decline") << true << true << "Answer & record" << false;
    QTest::newRow("voice with transcript") << false << true << "Answer & transcribe" << true;
    QTest::newRow("voice") << false << false << "Answer" << false;
    QTest::newRow("unrecorded video") << true << false << "Answer" << false;
  }
  void answerChoices() {
    QFETCH(bool, video);
    QFETCH(bool, requested);
    QFETCH(QString, answer);
    QFETCH(bool, withoutRecording);
    QCOMPARE(WorkspaceScreenState::answerLabelFor(video, requested), answer);
    QCOMPARE(WorkspaceScreenState::withoutRecordingFor(video, requested), withoutRecording);
  }

  void channelNames_data() {
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("sent");
    // Names are trimmed, lower-cased, and each inner space becomes one hyphen, so two spaces give
    // "--".
    QTest::newRow("spaces around") << "  Client Work  "
                                   << "client-work";
    QTest::newRow("two spaces inside") << "Client  Work"
                                       << "client--work";
    // Lower-casing also reaches letters outside ASCII.
    QTest::newRow("letters outside ASCII") << "ÉTÉ Über Ærø"
                                           << "été-über-ærø";
    QTest::newRow("tabs and line feeds around") << "\tPlans\n"
                                                << "plans";
    // A blank name trims to an empty string and is still returned, not refused here.
    QTest::newRow("empty is still sent") << "   "
                                         << "";
  }
  void channelNames() {
    QFETCH(QString, typed);
    QFETCH(QString, sent);
    QCOMPARE(WorkspaceScreenState::channelNameFrom(typed), sent);
  }

  void invitationText_data() {
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("text");
    // The invitation is a fixed four-line template filling in the server and the code.
    QTest::newRow("with a server")
        << "https://home.example:8787"
        << "K7Q2-PX4M"
        << "Join me on Hollowmere.\nServer: https://home.example:8787\nInvitation code: K7Q2-PX4M\n"
           "Choose Create your account in the app.";
    // An empty server leaves "Server: " with nothing after it; the line is not dropped.
    QTest::newRow("no server")
        << ""
        << "K7Q2-PX4M"
        << "Join me on Hollowmere.\nServer: \nInvitation code: K7Q2-PX4M\nChoose Create your account in the app.";
  }
  void invitationText() {
    QFETCH(QString, server);
    QFETCH(QString, code);
    QFETCH(QString, text);
    QCOMPARE(WorkspaceScreenState::invitationText(server, code), text);
  }

  void searchShortcut_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("search");
    // Only K with exactly Ctrl or exactly Meta counts; an extra Shift or Alt, or another key, does
    // not.
    QTest::newRow("Ctrl+K") << int(Qt::Key_K) << int(Qt::ControlModifier) << true;
    QTest::newRow("Meta+K") << int(Qt::Key_K) << int(Qt::MetaModifier) << true;
    QTest::newRow("K alone") << int(Qt::Key_K) << int(Qt::NoModifier) << false;
    QTest::newRow("Ctrl+Shift+K") << int(Qt::Key_K) << int(Qt::ControlModifier | Qt::ShiftModifier) << false;
    QTest::newRow("Alt+K") << int(Qt::Key_K) << int(Qt::AltModifier) << false;
    QTest::newRow("Ctrl+L") << int(Qt::Key_L) << int(Qt::ControlModifier) << false;
  }
  void searchShortcut() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, search);
    // The int from the row is wrapped back into Qt::KeyboardModifiers before the call.
    QCOMPARE(WorkspaceScreenState::isSearchShortcut(key, Qt::KeyboardModifiers(modifiers)), search);
  }
};

// QTEST_MAIN creates the application object and runs every private slot, each data-driven slot
// once for each of its rows.
QTEST_MAIN(ViewRules)
#include "tst_view_rules.moc"
