// The road of one message between the two partners, against the real server:
// sending, unread counts, typing, read marks and "Seen", pins and edits, the
// General conversation, scopes and paging.
#include "test_support.h"

#include <QDateTime>
#include <QJsonArray>
#include <QTemporaryFile>
#include <QTest>
#include <QUuid>

using namespace hollowmere;
using namespace hollowmere::test;

class ConversationTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void cleanupTestCase();
  void sendReachesThePartnerAndRaisesUnread();
  void scopesStartFromTheRootAndFilterByChannel();
  void typingIsThrottledAndShownForThreeSeconds();
  void readMarksClearUnreadAndShowSeen();
  void pinsAndEditsArriveAsUpdates();
  void sendingWhileDisconnectedKeepsTheDraft();
  void latestChannelChoiceWins();
  void pagingStopsBelowOneHundred();
  void projectThreadKeepsToItsProject();
  void searchLibraryAndInvite();
  void attachmentTravelsWithTheMessage();

 private:
  QString sendFromScope(ChannelScope& scope, const QString& text);

  ServerFixture m_server;
  MemoryStore m_storeA;
  MemoryStore m_storeB;
  std::unique_ptr<ChatState> m_a;  // "Test user"
  std::unique_ptr<ChatState> m_b;  // "Test partner"
  std::unique_ptr<EventLog> m_eventsB;
  QJsonObject m_sent;  // A's first message, in "projects"
};

void ConversationTest::initTestCase() {
  QVERIFY2(!ServerFixture::program().isEmpty(), "HOLLOWMERE_SERVER_BIN is not set");
  QVERIFY2(m_server.start(), m_server.log().constData());
  m_a = testModeState(m_server, m_storeA);
  m_b = testModeState(m_server, m_storeB);
  QVERIFY(signIn(*m_a, false));
  QVERIFY(signIn(*m_b, true));
  m_eventsB = std::make_unique<EventLog>(*m_b);
  QCOMPARE(m_a->user()->value(QStringLiteral("name")).toString(), QStringLiteral("Test user"));
  QCOMPARE(m_b->user()->value(QStringLiteral("name")).toString(), QStringLiteral("Test partner"));
  // A learns of the partner through "members.updated".
  QVERIFY(QTest::qWaitFor([&] { return m_a->members().size() == 2; }, 5000));
  QCOMPARE(m_a->partner()->value(QStringLiteral("id")), m_b->user()->value(QStringLiteral("id")));
  QStringList ids;
  for (const auto& channel : m_a->channels()) ids << channel.value(QStringLiteral("id")).toString();
  QVERIFY(ids.contains(QStringLiteral("general")) && ids.contains(QStringLiteral("projects")) &&
          ids.contains(QStringLiteral("ideas")));
  QCOMPARE(m_a->channelId(), QStringLiteral("general"));
  QVERIFY(m_a->isGeneral());
}

void ConversationTest::cleanupTestCase() {
  m_eventsB.reset();
  if (m_a) m_a->dispose();
  if (m_b) m_b->dispose();
  // Aborted steps finish on the next turns of the loop.
  QTest::qWait(100);
  m_a.reset();
  m_b.reset();
  m_server.stop();
}

QString ConversationTest::sendFromScope(ChannelScope& scope, const QString& text) {
  const auto sent = run(scope.send(text, QUuid::createUuid().toString(QUuid::WithoutBraces)));
  if (!sent.value) qWarning("send failed: %s", qPrintable(sent.errorText()));
  return sent.value ? sent.value->value(QStringLiteral("id")).toString() : QString();
}

void ConversationTest::sendReachesThePartnerAndRaisesUnread() {
  const qint64 projectsBefore = unreadOf(*m_b, QStringLiteral("projects"));
  const qint64 generalBefore = unreadOf(*m_b, QStringLiteral("general"));
  const qint64 ideasBefore = unreadOf(*m_b, QStringLiteral("ideas"));
  QVERIFY(projectsBefore >= 0 && generalBefore >= 0);

  ChannelScope scopeA(m_a.get(), QStringLiteral("projects"));
  ChannelScope generalB(m_b.get(), QStringLiteral("general"));
  ChannelScope ideasB(m_b.get(), QStringLiteral("ideas"));
  m_a->setDraft(QStringLiteral("projects"), QStringLiteral("Kickoff at nine \u2019til ten"));
  m_a->setDraft(QStringLiteral("ideas"), QStringLiteral("keep me"));

  const QString clientId = QUuid::createUuid().toString(QUuid::WithoutBraces);
  const auto sent = run(scopeA.send(QStringLiteral("Kickoff at nine \u2019til ten"), clientId));
  QVERIFY2(sent.value, qPrintable(sent.errorText()));
  m_sent = *sent.value;
  const QString id = m_sent.value(QStringLiteral("id")).toString();
  QCOMPARE(m_sent.value(QStringLiteral("channel_id")).toString(), QStringLiteral("projects"));
  QVERIFY(!findMessage(scopeA.messages(), id).isEmpty());
  // The root shows "general", which takes in every channel.
  QVERIFY(!findMessage(m_a->messages(), id).isEmpty());
  QVERIFY(!m_a->drafts().contains(QStringLiteral("projects")));
  QCOMPARE(m_a->drafts().value(QStringLiteral("ideas")), QStringLiteral("keep me"));

  // A retry with the same client id is the same message, not a second one.
  const auto again = run(scopeA.send(QStringLiteral("Kickoff at nine \u2019til ten"), clientId));
  QVERIFY(again.value);
  QCOMPARE(again.value->value(QStringLiteral("id")).toString(), id);

  QVERIFY(QTest::qWaitFor([&] { return !findMessage(m_b->messages(), id).isEmpty(); }, 5000));
  QCOMPARE(unreadOf(*m_b, QStringLiteral("projects")), projectsBefore + 1);
  QCOMPARE(unreadOf(*m_b, QStringLiteral("general")), generalBefore + 1);
  QCOMPARE(unreadOf(*m_b, QStringLiteral("ideas")), ideasBefore);
  QVERIFY(!m_a->seen(m_sent));  // nobody has read it yet
  QVERIFY(QTest::qWaitFor([&] { return !findMessage(generalB.messages(), id).isEmpty(); }, 5000));
  QVERIFY(findMessage(ideasB.messages(), id).isEmpty());
  // Own messages raise nothing on the sender's side.
  QCOMPARE(unreadOf(*m_a, QStringLiteral("projects")), 0);
  QCOMPARE(ideasB.eventCount(), 0);
  QVERIFY(generalB.eventCount() >= 1);

  // A message in "general" itself raises its count once.
  ChannelScope generalA(m_a.get(), QStringLiteral("general"));
  const qint64 generalNow = unreadOf(*m_b, QStringLiteral("general"));
  const qint64 projectsNow = unreadOf(*m_b, QStringLiteral("projects"));
  const QString toAll = sendFromScope(generalA, QStringLiteral("Hello both"));
  QVERIFY(!toAll.isEmpty());
  QVERIFY(QTest::qWaitFor([&] { return !findMessage(m_b->messages(), toAll).isEmpty(); }, 5000));
  QCOMPARE(unreadOf(*m_b, QStringLiteral("general")), generalNow + 1);
  QCOMPARE(unreadOf(*m_b, QStringLiteral("projects")), projectsNow);
}

void ConversationTest::scopesStartFromTheRootAndFilterByChannel() {
  // A scope of the channel the root shows starts with the root's messages.
  ChannelScope same(m_b.get(), QStringLiteral("general"));
  QCOMPARE(same.messages(), m_b->messages());
  QCOMPARE(same.hasOlder(), m_b->hasOlder());
  ChannelScope other(m_b.get(), QStringLiteral("projects"));
  QVERIFY(other.messages().isEmpty());
  QVERIFY(!other.hasOlder());
  QVERIFY(run(other.refresh()).value);
  QVERIFY(!findMessage(other.messages(), m_sent.value(QStringLiteral("id")).toString()).isEmpty());
  // Shared lists are the root's: the scope sees the root's unread counts.
  QCOMPARE(unreadOf(other, QStringLiteral("projects")), unreadOf(*m_b, QStringLiteral("projects")));

  // activate hands the pane's conversation to the root.
  other.activate();
  QCOMPARE(m_b->channelId(), QStringLiteral("projects"));
  QCOMPARE(m_b->messages(), other.messages());
  QVERIFY(!m_b->isGeneral());
  const auto back = run(m_b->selectChannel(QStringLiteral("general")));
  QVERIFY2(back.value, qPrintable(back.errorText()));
}

void ConversationTest::typingIsThrottledAndShownForThreeSeconds() {
  ChannelScope projectsA(m_a.get(), QStringLiteral("projects"));
  ChannelScope projectsB(m_b.get(), QStringLiteral("projects"));
  ChannelScope ideasB(m_b.get(), QStringLiteral("ideas"));
  const int before = m_eventsB->count(QStringLiteral("typing"));

  projectsA.typing();
  const qint64 firstSent = projectsA.lastTypingSentAt();
  QVERIFY(firstSent > 0);
  QVERIFY(QTest::qWaitFor([&] { return projectsB.typingName().has_value(); }, 5000));
  QCOMPARE(*projectsB.typingName(), QStringLiteral("Test user"));
  QVERIFY(!ideasB.typingName());
  // The root shows "general": a typing event of "projects" is not its own.
  QVERIFY(!m_b->typingName());

  // Text changes within 1.5 s of the last frame send nothing.
  while (QDateTime::currentMSecsSinceEpoch() - firstSent < 1400) {
    projectsA.typing();
    QCOMPARE(projectsA.lastTypingSentAt(), firstSent);
    QTest::qWait(100);
  }
  QVERIFY(QTest::qWaitFor([&] { return QDateTime::currentMSecsSinceEpoch() - firstSent > 1500; }, 1000));
  projectsA.typing();
  QVERIFY(projectsA.lastTypingSentAt() > firstSent);
  QVERIFY(QTest::qWaitFor([&] { return m_eventsB->count(QStringLiteral("typing")) == before + 2; }, 5000));
  const qint64 secondSeen = QDateTime::currentMSecsSinceEpoch();
  QVERIFY(projectsB.typingName().has_value());
  // The display lasts 3 s after the latest event, not after the first.
  QVERIFY(QTest::qWaitFor([&] { return !projectsB.typingName().has_value(); }, 6000));
  QVERIFY(QDateTime::currentMSecsSinceEpoch() - secondSeen >= 2500);
  QCOMPARE(m_eventsB->count(QStringLiteral("typing")), before + 2);
}

void ConversationTest::readMarksClearUnreadAndShowSeen() {
  ChannelScope projectsA(m_a.get(), QStringLiteral("projects"));
  const auto sent = run(projectsA.send(QStringLiteral("Read me")));
  QVERIFY2(sent.value, qPrintable(sent.errorText()));
  const QJsonObject message = *sent.value;
  QVERIFY(QTest::qWaitFor([&] { return unreadOf(*m_b, QStringLiteral("projects")) > 0; }, 5000));
  QVERIFY(!m_a->seen(message));

  ChannelScope projectsB(m_b.get(), QStringLiteral("projects"));
  QVERIFY(run(projectsB.refresh()).value);
  const qint64 generalBefore = unreadOf(*m_b, QStringLiteral("general"));
  QVERIFY(generalBefore > 0);
  const auto read = run(projectsB.markRead());
  QVERIFY2(read.value, qPrintable(read.errorText()));
  // A channel's read clears only its own count, in the shared list.
  QCOMPARE(unreadOf(*m_b, QStringLiteral("projects")), 0);
  QCOMPARE(unreadOf(*m_b, QStringLiteral("general")), generalBefore);

  QVERIFY(QTest::qWaitFor([&] { return m_a->seen(message); }, 5000));
  // Only the other person's marks count.
  QVERIFY(!m_b->seen(message));
  QJsonObject later = message;
  later.insert(QStringLiteral("created_at"), message.value(QStringLiteral("created_at")).toInteger() + 1);
  QVERIFY(!m_a->seen(later));

  // Reading "general" clears every channel.
  ChannelScope ideasA(m_a.get(), QStringLiteral("ideas"));
  const QString ideaId = sendFromScope(ideasA, QStringLiteral("An idea"));
  QVERIFY(!ideaId.isEmpty());
  QVERIFY(QTest::qWaitFor([&] { return unreadOf(*m_b, QStringLiteral("ideas")) > 0; }, 5000));
  QVERIFY(QTest::qWaitFor([&] { return !findMessage(m_b->messages(), ideaId).isEmpty(); }, 5000));
  QVERIFY(run(m_b->markRead()).value);
  for (const auto& channel : m_b->channels()) QCOMPARE(channel.value(QStringLiteral("unread")).toInteger(0), 0);
}

void ConversationTest::pinsAndEditsArriveAsUpdates() {
  const QString id = m_sent.value(QStringLiteral("id")).toString();
  ChannelScope projectsB(m_b.get(), QStringLiteral("projects"));
  QVERIFY(run(projectsB.refresh()).value);
  const int position = [&] {
    for (int i = 0; i < projectsB.messages().size(); ++i)
      if (projectsB.messages().at(i).value(QStringLiteral("id")).toString() == id) return i;
    return -1;
  }();
  QVERIFY(position >= 0);
  const int updatesBefore = m_eventsB->count(QStringLiteral("message.updated"));

  QVERIFY(run(m_a->pin(m_sent)).value);
  QVERIFY(QTest::qWaitFor(
      [&] { return findMessage(m_b->messages(), id).value(QStringLiteral("pinned")) == QJsonValue(1); }, 5000));
  QCOMPARE(projectsB.messages().at(position).value(QStringLiteral("pinned")), QJsonValue(1));
  QCOMPARE(m_eventsB->count(QStringLiteral("message.updated")), updatesBefore + 1);
  // Unpinning follows from the held copy's "pinned" being 1.
  const QJsonObject pinned = findMessage(m_a->messages(), id);
  QCOMPARE(pinned.value(QStringLiteral("pinned")), QJsonValue(1));
  QVERIFY(run(m_a->pin(pinned)).value);
  QVERIFY(QTest::qWaitFor(
      [&] { return findMessage(m_b->messages(), id).value(QStringLiteral("pinned")) == QJsonValue(0); }, 5000));

  const QJsonObject edit{{QStringLiteral("body"), QStringLiteral("Kickoff at ten")}};
  QVERIFY(run(m_a->api()->request(QStringLiteral("/api/messages/") + id, QStringLiteral("PATCH"), edit)).value);
  QVERIFY(QTest::qWaitFor(
      [&] {
        return projectsB.messages().at(position).value(QStringLiteral("body")).toString() ==
               QStringLiteral("Kickoff at ten");
      },
      5000));
  QVERIFY(!projectsB.messages().at(position).value(QStringLiteral("edited_at")).isNull());
  QCOMPARE(findMessage(m_b->messages(), id).value(QStringLiteral("body")).toString(), QStringLiteral("Kickoff at ten"));
}

void ConversationTest::sendingWhileDisconnectedKeepsTheDraft() {
  MemoryStore store;
  ChatState::Options options;
  options.storage = &store;
  options.testMode = false;
  ChatState offline(options);
  ChannelScope scope(&offline, QStringLiteral("projects"));
  offline.setDraft(QStringLiteral("projects"), QStringLiteral("later"));
  const auto sent = run(scope.send(QStringLiteral("later")));
  QVERIFY(sent.done);
  QCOMPARE(sent.errorText(), texts::waitingForConnection);
  QVERIFY(!sent.status());
  QCOMPARE(offline.drafts().value(QStringLiteral("projects")), QStringLiteral("later"));
  // Nothing read or sent without a connection.
  QVERIFY(run(scope.markRead()).value);
  QVERIFY(scope.messages().isEmpty());
}

void ConversationTest::latestChannelChoiceWins() {
  ChannelScope ideasA(m_a.get(), QStringLiteral("ideas"));
  QVERIFY(!sendFromScope(ideasA, QStringLiteral("Ideas only")).isEmpty());
  ChannelScope projectsA(m_a.get(), QStringLiteral("projects"));
  QVERIFY(!sendFromScope(projectsA, QStringLiteral("Projects only")).isEmpty());
  QTest::qWait(200);

  auto first = std::make_shared<Outcome<Unit>>();
  collectVoid(m_b->selectChannel(QStringLiteral("projects")), first);
  QVERIFY(m_b->messages().isEmpty());  // emptied at once
  const auto second = run(m_b->selectChannel(QStringLiteral("ideas")));
  QVERIFY2(second.value, qPrintable(second.errorText()));
  QVERIFY(QTest::qWaitFor([&] { return first->done; }, 5000));
  QCOMPARE(m_b->channelId(), QStringLiteral("ideas"));
  QVERIFY(!m_b->messages().isEmpty());
  for (const auto& message : m_b->messages())
    QCOMPARE(message.value(QStringLiteral("channel_id")).toString(), QStringLiteral("ideas"));
  QCOMPARE(unreadOf(*m_b, QStringLiteral("ideas")), 0);
  // The dropped answer did not mark "projects" read.
  QVERIFY(unreadOf(*m_b, QStringLiteral("projects")) > 0);
  QVERIFY(run(m_b->selectChannel(QStringLiteral("general"))).value);
}

void ConversationTest::pagingStopsBelowOneHundred() {
  const auto added = run(m_a->addChannel(QStringLiteral("paging"), QStringLiteral("Long history")));
  QVERIFY2(added.value, qPrintable(added.errorText()));
  const QString channelId = m_a->channelId();
  QVERIFY(channelId != QStringLiteral("general"));
  QCOMPARE(m_a->channel().value(QStringLiteral("name")).toString(), QStringLiteral("paging"));

  for (int i = 0; i < 101; ++i) {
    const QJsonObject body{{QStringLiteral("body"), QStringLiteral("m%1").arg(i)},
                           {QStringLiteral("clientId"), QUuid::createUuid().toString(QUuid::WithoutBraces)}};
    const auto posted = run(m_a->api()->request(
        QStringLiteral("/api/channels/") + channelId + QStringLiteral("/messages"), QStringLiteral("POST"), body));
    QVERIFY2(posted.value, qPrintable(posted.errorText()));
  }
  // The root showed the channel and took every message in live; a scope
  // made while the root shows another channel starts empty and pages.
  QCOMPARE(m_a->messages().size(), 101);
  QVERIFY(run(m_a->selectChannel(QStringLiteral("general"))).value);
  ChannelScope paging(m_a.get(), channelId);
  QVERIFY(paging.messages().isEmpty());
  QVERIFY(run(paging.refresh()).value);
  QCOMPARE(paging.messages().size(), 100);
  QVERIFY(paging.hasOlder());
  QCOMPARE(paging.messages().first().value(QStringLiteral("body")).toString(), QStringLiteral("m1"));

  QVERIFY(run(paging.loadOlder()).value);
  QCOMPARE(paging.messages().size(), 101);
  QVERIFY(!paging.hasOlder());
  QCOMPARE(paging.messages().first().value(QStringLiteral("body")).toString(), QStringLiteral("m0"));
  QCOMPARE(paging.messages().last().value(QStringLiteral("body")).toString(), QStringLiteral("m100"));

  // A refresh of 100 after older pages were loaded keeps hasOlder as it was.
  QVERIFY(run(paging.refresh()).value);
  QCOMPARE(paging.messages().size(), 101);
  QVERIFY(!paging.hasOlder());

  // The root paged the same way: 100 newest, then the one before.
  QVERIFY(run(m_a->selectChannel(channelId)).value);
  QCOMPARE(m_a->messages().size(), 100);
  QVERIFY(m_a->hasOlder());
  QVERIFY(run(m_a->loadOlder()).value);
  QCOMPARE(m_a->messages().size(), 101);
  QVERIFY(!m_a->hasOlder());
  QVERIFY(run(m_a->selectChannel(QStringLiteral("general"))).value);
}

void ConversationTest::projectThreadKeepsToItsProject() {
  // The server has no project threads yet; what the scope decides on its
  // own is checked here against held and live messages.
  const QString channelBefore = m_b->channelId();
  ProjectThreadScope thread(m_b.get(), QStringLiteral("general"), QStringLiteral("p1"));
  QCOMPARE(thread.conversationKey(), QStringLiteral("project:p1"));
  QVERIFY(thread.messages().isEmpty());  // the root's held messages have no project
  QVERIFY(!thread.hasOlder());
  QVERIFY(run(thread.loadOlder()).value);  // nothing to page before the first refresh
  QVERIFY(thread.messages().isEmpty());

  ChannelScope ideasA(m_a.get(), QStringLiteral("ideas"));
  const QString id = sendFromScope(ideasA, QStringLiteral("Not a comment"));
  QVERIFY(QTest::qWaitFor([&] { return !findMessage(m_b->messages(), id).isEmpty(); }, 5000));
  QTest::qWait(100);
  QVERIFY(thread.messages().isEmpty());
  QCOMPARE(thread.eventCount(), 0);

  // Reading a thread clears only its channel's count, even for "general".
  ChannelScope projectsA(m_a.get(), QStringLiteral("projects"));
  QVERIFY(!sendFromScope(projectsA, QStringLiteral("One more")).isEmpty());
  QVERIFY(QTest::qWaitFor([&] { return unreadOf(*m_b, QStringLiteral("projects")) > 0; }, 5000));
  QJsonObject comment = findMessage(m_b->messages(), id);
  comment.insert(QStringLiteral("project_id"), QStringLiteral("p1"));
  thread.focusConversation(QStringLiteral("general"), {comment}, false);
  QVERIFY(run(thread.markRead()).value);
  QCOMPARE(unreadOf(*m_b, QStringLiteral("general")), 0);
  QVERIFY(unreadOf(*m_b, QStringLiteral("projects")) > 0);
  QCOMPARE(m_b->channelId(), channelBefore);

  // No such project on the server: the failure reaches the caller and the
  // held thread stays as it was.
  const auto refreshed = run(thread.refresh());
  QVERIFY(refreshed.isApiException());
  QCOMPARE(refreshed.status(), std::optional<int>(404));
  QCOMPARE(thread.messages().size(), 1);
}

void ConversationTest::searchLibraryAndInvite() {
  const auto found = run(m_b->search(QStringLiteral("Kickoff ten")));
  QVERIFY2(found.value, qPrintable(found.errorText()));
  QVERIFY(!findMessage(*found.value, m_sent.value(QStringLiteral("id")).toString()).isEmpty());
  const auto odd = run(m_b->search(QStringLiteral("a & b")));
  QVERIFY2(odd.value, qPrintable(odd.errorText()));

  const auto files = run(m_b->library(QStringLiteral("files")));
  QVERIFY2(files.value, qPrintable(files.errorText()));

  // Both people are in: the server refuses with its own sentence.
  const auto invite = run(m_a->invite());
  QVERIFY(invite.isApiException());
  QCOMPARE(invite.status(), std::optional<int>(409));
  QVERIFY(!invite.errorText().isEmpty());
}

void ConversationTest::attachmentTravelsWithTheMessage() {
  QTemporaryFile file;
  QVERIFY(file.open());
  QByteArray bytes;
  for (int i = 0; i < 70000; ++i) bytes.append(char(i * 7));
  file.write(bytes);
  file.flush();

  const auto stored = run(
      m_a->api()->upload(QStringLiteral("/api/files"), file.fileName(), false, {}, QStringLiteral("plan ’v2’.bin")));
  QVERIFY2(stored.value, qPrintable(stored.errorText()));
  const QJsonObject record = *stored.value;
  QVERIFY(!record.value(QStringLiteral("id")).toString().isEmpty());

  ChannelScope projectsA(m_a.get(), QStringLiteral("projects"));
  const auto sent = run(projectsA.send(QString(), std::nullopt, record));
  QVERIFY2(sent.value, qPrintable(sent.errorText()));
  QCOMPARE(sent.value->value(QStringLiteral("file_id")), record.value(QStringLiteral("id")));
  QCOMPARE(sent.value->value(QStringLiteral("file_name")).toString(), QStringLiteral("plan ’v2’.bin"));

  const QString fileId = record.value(QStringLiteral("id")).toString();
  QVERIFY(QTest::qWaitFor(
      [&] { return !findMessage(m_b->messages(), sent.value->value(QStringLiteral("id")).toString()).isEmpty(); },
      5000));
  const auto fetched = run(m_b->api()->fileBytes(fileId));
  QVERIFY2(fetched.value, qPrintable(fetched.errorText()));
  QCOMPARE(*fetched.value, bytes);
  const auto files = run(m_b->library(QStringLiteral("files")));
  QVERIFY(files.value);
  QVERIFY(!findMessage(*files.value, sent.value->value(QStringLiteral("id")).toString()).isEmpty());

  const auto missing = run(m_b->api()->fileBytes(QStringLiteral("no-such-file")));
  QCOMPARE(missing.status(), std::optional<int>(404));
  QVERIFY(!missing.errorText().isEmpty());
}

QTEST_GUILESS_MAIN(ConversationTest)
#include "tst_conversation.moc"
