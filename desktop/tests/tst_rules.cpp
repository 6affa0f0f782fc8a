// Conversation rules that need no server: where a message enters a list, how
// a fetched page meets live copies, the call members of call messages, and
// the event stream's delivery.
#include "test_support.h"

#include <QTest>

using namespace hollowmere;
using namespace hollowmere::test;

namespace {

// Builds a minimal message whose body repeats its id, so later checks can tell which copy
// survived; "edited_at" is added only when a non-null value is passed, and the default null leaves
// it out entirely.
QJsonObject message(const QString& id, qint64 createdAt, const QString& channel = QStringLiteral("projects"),
                    const QJsonValue& editedAt = QJsonValue()) {
  QJsonObject m{{QStringLiteral("id"), id},
                {QStringLiteral("channel_id"), channel},
                {QStringLiteral("created_at"), createdAt},
                {QStringLiteral("body"), id}};
  if (!editedAt.isNull()) m.insert(QStringLiteral("edited_at"), editedAt);
  return m;
}

// Reduces a message list to its ids in order, so a single comparison checks both membership and
// position.
QStringList ids(const QList<QJsonObject>& messages) {
  QStringList out;
  for (const auto& m : messages) out << m.value(QStringLiteral("id")).toString();
  return out;
}

}  // namespace

// Tests of pure rules and of the event stream, with no server process; each test builds its own
// state or stream and checks it synchronously or with short waits on the event loop.
class RulesTest : public QObject {
  Q_OBJECT

 private slots:
  void upsertReplacesInPlaceAndInsertsInOrder();
  void mergePage_data();
  void mergePage();
  void callMembersFollowTheCallRecord();
  void unreadClearing();
  void eventsReachOnlyCurrentListeners();
  void disposedScopeIgnoresItsParent();

 private:
  // Shared by the tests that build a ChatState; with test mode off and no test server, that state
  // reaches no server.
  MemoryStore m_store;
};

// Seeds a, b and c at times 10, 20 and 30. Re-sending b at time 99 replaces it in place: the order
// stays a, b, c, and the new field shows the whole object was replaced. Adding d at 15 then sorts
// by time: a 10, d 15, c 30, b 99.
void RulesTest::upsertReplacesInPlaceAndInsertsInOrder() {
  ChatState state(ChatState::Options{.storage = &m_store, .testMode = false, .testServer = std::nullopt});
  state.focusConversation(
      QStringLiteral("general"),
      {message(QStringLiteral("a"), 10), message(QStringLiteral("b"), 20), message(QStringLiteral("c"), 30)}, false);
  // An update keeps its row even when its time moved.
  QJsonObject moved = message(QStringLiteral("b"), 99);
  moved.insert(QStringLiteral("extra"), QStringLiteral("kept whole"));
  state.receiveMessage(moved);
  QCOMPARE(ids(state.messages()), (QStringList{"a", "b", "c"}));
  QCOMPARE(state.messages().at(1).value(QStringLiteral("extra")).toString(), QStringLiteral("kept whole"));
  // A new message re-sorts the list by time; "general" takes every channel.
  state.receiveMessage(message(QStringLiteral("d"), 15, QStringLiteral("ideas")));
  QCOMPARE(ids(state.messages()), (QStringList{"a", "d", "c", "b"}));
}

// Each row gives the copies already held, the fetched page, whether live events arrived, and the
// expected merged list as id:body. The live copy carries edited_at 50. The fetched copies carry no
// edit time, 50 or 60, and only 60 beats the live copy when live is true.
void RulesTest::mergePage_data() {
  QTest::addColumn<QList<QJsonObject>>("held");
  QTest::addColumn<QList<QJsonObject>>("page");
  QTest::addColumn<bool>("live");
  QTest::addColumn<QStringList>("bodies");  // id:body in order

  const QJsonObject liveEdit = [] {
    QJsonObject m = message(QStringLiteral("a"), 10, QStringLiteral("projects"), 50);
    m.insert(QStringLiteral("body"), QStringLiteral("live"));
    return m;
  }();
  const QJsonObject olderFetched = [] {
    QJsonObject m = message(QStringLiteral("a"), 10);
    m.insert(QStringLiteral("body"), QStringLiteral("fetched"));
    return m;
  }();
  const QJsonObject newerFetched = [] {
    QJsonObject m = message(QStringLiteral("a"), 10, QStringLiteral("projects"), 60);
    m.insert(QStringLiteral("body"), QStringLiteral("fetched"));
    return m;
  }();
  const QJsonObject sameTimeFetched = [] {
    QJsonObject m = message(QStringLiteral("a"), 10, QStringLiteral("projects"), 50);
    m.insert(QStringLiteral("body"), QStringLiteral("fetched"));
    return m;
  }();
  const QJsonObject heldOnly = message(QStringLiteral("z"), 5);
  const QJsonObject fetchedNew = message(QStringLiteral("n"), 20);

  QTest::newRow("no live events: fetched wins")
      << QList<QJsonObject>{liveEdit} << QList<QJsonObject>{olderFetched} << false << QStringList{"a:fetched"};
  QTest::newRow("live edit kept over older copy")
      << QList<QJsonObject>{liveEdit} << QList<QJsonObject>{olderFetched} << true << QStringList{"a:live"};
  QTest::newRow("equal time keeps live copy")
      << QList<QJsonObject>{liveEdit} << QList<QJsonObject>{sameTimeFetched} << true << QStringList{"a:live"};
  QTest::newRow("strictly newer fetched wins")
      << QList<QJsonObject>{liveEdit} << QList<QJsonObject>{newerFetched} << true << QStringList{"a:fetched"};
  // Held z (time 5) is absent from the page yet stays first, a keeps its live body, and the page's
  // new n joins after them.
  QTest::newRow("held outside the page stay, new ones join")
      << QList<QJsonObject>{heldOnly, liveEdit} << QList<QJsonObject>{olderFetched, fetchedNew} << true
      << QStringList{"z:z", "a:live", "n:n"};
}

// Flattens the merge result to id:body strings, so one comparison covers both order and which copy
// won each id.
void RulesTest::mergePage() {
  QFETCH(QList<QJsonObject>, held);
  QFETCH(QList<QJsonObject>, page);
  QFETCH(bool, live);
  QFETCH(QStringList, bodies);
  QStringList out;
  for (const auto& m : ChannelScope::mergePage(held, page, live))
    out << m.value(QStringLiteral("id")).toString() + QLatin1Char(':') + m.value(QStringLiteral("body")).toString();
  QCOMPARE(out, bodies);
}

// Copies the call record onto the message under renamed keys: state to call_state, answered_at and
// ended_at with a call_ prefix, and solo to solo_recording. The message keeps its own body and
// gains no raw "state" key.
void RulesTest::callMembersFollowTheCallRecord() {
  QJsonObject callMessage = message(QStringLiteral("m"), 1);
  callMessage.insert(QStringLiteral("call_id"), QStringLiteral("c1"));
  callMessage.insert(QStringLiteral("replay_status"), QStringLiteral("processing"));
  const QJsonObject call{{QStringLiteral("id"), QStringLiteral("c1")},
                         {QStringLiteral("state"), QStringLiteral("ended")},
                         {QStringLiteral("answered_at"), 100},
                         {QStringLiteral("ended_at"), 200},
                         {QStringLiteral("transcript_status"), QStringLiteral("ready")},
                         {QStringLiteral("recording_allowed"), true},
                         {QStringLiteral("media_type"), QStringLiteral("video")},
                         {QStringLiteral("solo"), 1}};
  const QJsonObject updated = ChatState::withCallMembers(callMessage, call);
  QCOMPARE(updated.value(QStringLiteral("call_state")).toString(), QStringLiteral("ended"));
  QCOMPARE(updated.value(QStringLiteral("call_answered_at")).toInteger(), 100);
  QCOMPARE(updated.value(QStringLiteral("call_ended_at")).toInteger(), 200);
  QCOMPARE(updated.value(QStringLiteral("transcript_status")).toString(), QStringLiteral("ready"));
  QCOMPARE(updated.value(QStringLiteral("recording_allowed")), QJsonValue(true));
  QCOMPARE(updated.value(QStringLiteral("media_type")).toString(), QStringLiteral("video"));
  QCOMPARE(updated.value(QStringLiteral("solo_recording")), QJsonValue(1));
  QVERIFY(!updated.contains(QStringLiteral("replay_status")));  // missing in the call record
  QCOMPARE(updated.value(QStringLiteral("body")).toString(), QStringLiteral("m"));
  QVERIFY(!updated.contains(QStringLiteral("state")));
}

// "ideas" starts with no unread key, so toInteger(-1) would give -1 if clearing skipped it;
// reading 0 proves clearing every channel writes the field.
void RulesTest::unreadClearing() {
  QList<QJsonObject> channels{{{QStringLiteral("id"), QStringLiteral("general")}, {QStringLiteral("unread"), 3}},
                              {{QStringLiteral("id"), QStringLiteral("projects")}, {QStringLiteral("unread"), 2}},
                              {{QStringLiteral("id"), QStringLiteral("ideas")}}};
  // With false, only the named channel is reset; general keeps its 3.
  ChatState::clearUnread(channels, QStringLiteral("projects"), false);
  QCOMPARE(channels.at(0).value(QStringLiteral("unread")).toInteger(), 3);
  QCOMPARE(channels.at(1).value(QStringLiteral("unread")).toInteger(), 0);
  ChatState::clearUnread(channels, QStringLiteral("general"), true);
  for (const auto& channel : channels) QCOMPARE(channel.value(QStringLiteral("unread")).toInteger(-1), 0);
}

// Delivery happens on a later loop turn. A listener sees only events added while it was
// subscribed, dropping a subscription stops further deliveries, and a closed stream drops later
// events.
void RulesTest::eventsReachOnlyCurrentListeners() {
  EventStream stream;
  QList<QString> first, late;
  auto firstSubscription = stream.subscribe([&](const QJsonObject& e) { first << e.value("type").toString(); });
  stream.add({{"type", "one"}});
  QVERIFY(first.isEmpty());  // delivered on a later turn of the loop
  auto lateSubscription = stream.subscribe([&](const QJsonObject& e) { late << e.value("type").toString(); });
  QTRY_COMPARE(first, QList<QString>{"one"});
  QVERIFY(late.isEmpty());  // subscribed after "one" was added, though before it was delivered
  stream.add({{"type", "two"}});
  // Reset before "two" is delivered, so first must not receive it even though it was subscribed
  // when "two" was added.
  firstSubscription.reset();
  QTRY_COMPARE(late, QList<QString>{"two"});
  QCOMPARE(first, QList<QString>{"one"});
  stream.close();
  stream.add({{"type", "three"}});
  // Gives the loop time to deliver "three" if the closed stream still queued it.
  QTest::qWait(20);
  QCOMPARE(late, QList<QString>{"two"});
}

// A scope re-emits the root's change notices until disposed. Afterwards, root changes and new
// messages must reach neither its notifications nor its message list, and the root is left with no
// event listeners.
void RulesTest::disposedScopeIgnoresItsParent() {
  ChatState root(ChatState::Options{.storage = &m_store, .testMode = false, .testServer = std::nullopt});
  auto scope = std::make_unique<ChannelScope>(&root, QStringLiteral("general"));
  int scopeNotifications = 0;
  connect(scope.get(), &ChatState::changed, [&] { ++scopeNotifications; });
  root.clearError();  // notifies: the scope mirrors and notifies its own listeners
  QCOMPARE(scopeNotifications, 1);
  scope->dispose();
  QVERIFY(scope->disposed());
  root.clearError();
  root.receiveMessage(message(QStringLiteral("x"), 1));
  // Lets any deferred event delivery run before the scope's state is checked.
  QTest::qWait(20);
  QVERIFY(scope->messages().isEmpty());
  QCOMPARE(scopeNotifications, 1);
  QCOMPARE(root.events()->listenerCount(), 0);
}

// Supplies main() with a non-GUI application object, since none of these tests needs widgets.
QTEST_GUILESS_MAIN(RulesTest)
#include "tst_rules.moc"
