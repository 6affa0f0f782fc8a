/*
 * Holds the analysis settings dialog's state and its requests to the server. Setters store what
 * the partner edits and emit changed, which the dialog reads through the properties. start loads
 * the settings once, filling the edited fields from the answer. save builds the body, checks the
 * limit and sends a PUT. undo and factAction go through runChange, which sends one request and
 * then reloads without touching the edited fields. dispose marks the dialog closed, so answers
 * that arrive later are dropped.
 */
#include "project_settings.h"

#include "project_records.h"
#include "project_texts.h"

#include <QJsonArray>

namespace hollowmere {

using namespace projects;

namespace {
// Indexed in step with contextKeys: contextFields pairs the two lists by position, so a reordered
// or added key needs its label at the same index.
const QStringList& contextLabels() {
  static const QStringList labels{QStringLiteral("Business context"), QStringLiteral("Equipment"),
                                  QStringLiteral("Inventory & limits"), QStringLiteral("Capabilities"),
                                  QStringLiteral("Who does what")};
  return labels;
}

// Only a JSON true counts; a missing key, null, 1 or the string "true" all read as false.
bool isTrue(const QJsonObject& record, const char* key) { return record.value(QLatin1String(key)) == QJsonValue(true); }
}  // namespace

// Every known key starts with an empty text, because setContext ignores keys that m_context does
// not already hold.
ProjectSettingsDialogState::ProjectSettingsDialogState(QObject* parent) : QObject(parent) {
  for (const QString& key : contextKeys) m_context.insert(key, QString());
}

ProjectSettingsDialogState::~ProjectSettingsDialogState() { dispose(); }

// Setting the chat does not load anything; start must still be called once a chat is present.
void ProjectSettingsDialogState::setChat(ChatState* chat) {
  m_chat = chat;
  notify();
}

void ProjectSettingsDialogState::setEnabled(bool on) {
  m_enabled = on;
  notify();
}

void ProjectSettingsDialogState::setForgetKey(bool on) {
  m_forgetKey = on;
  notify();
}

void ProjectSettingsDialogState::setKey(const QString& key) {
  // Equal values return early, so a field echoing its own text back emits no extra changed signal.
  if (key == m_key) return;
  m_key = key;
  notify();
}

void ProjectSettingsDialogState::setModel(const QString& model) {
  if (model == m_model) return;
  m_model = model;
  notify();
}

void ProjectSettingsDialogState::setLimit(const QString& limit) {
  if (limit == m_limit) return;
  m_limit = limit;
  notify();
}

void ProjectSettingsDialogState::setContext(const QString& key, const QString& text) {
  // Unknown keys are dropped, so m_context only ever holds the five contextKeys entries.
  if (!m_context.contains(key) || m_context.value(key).toString() == text) return;
  m_context.insert(key, text);
  notify();
}

void ProjectSettingsDialogState::setExcluded(const QString& channelId, bool excluded) {
  // Kept in the order ticked; a channel ticked twice is listed once.
  m_excluded.removeAll(channelId);
  if (excluded) m_excluded.append(channelId);
  notify();
}

// Static, so it needs no loaded settings: QML reads it once as a constant.
QVariantList ProjectSettingsDialogState::contextFields() {
  QVariantList fields;
  for (qsizetype i = 0; i < contextKeys.size(); ++i)
    fields.append(
        QVariantMap{{QStringLiteral("key"), contextKeys.at(i)}, {QStringLiteral("label"), contextLabels().at(i)}});
  return fields;
}

QVariantList ProjectSettingsDialogState::channels() const {
  QVariantList list;
  if (!m_chat) return list;
  // Rebuilt on every read from the chat's present channels; "checked" means the channel's id is in
  // m_excluded.
  for (const QJsonObject& channel : m_chat->channels()) {
    const QString id = channel.value(QStringLiteral("id")).toString();
    list.append(
        QVariantMap{{QStringLiteral("id"), id},
                    {QStringLiteral("label"), QStringLiteral("# ") + channel.value(QStringLiteral("name")).toString()},
                    {QStringLiteral("checked"), m_excluded.contains(id)}});
  }
  return list;
}

bool ProjectSettingsDialogState::keyFromEnvironment() const {
  return m_settings && isTrue(*m_settings, "keyFromEnvironment");
}

bool ProjectSettingsDialogState::configured() const { return m_settings && isTrue(*m_settings, "configured"); }

namespace {
// A server that does not say which service it uses is taken to use OpenAI's.
bool usesOpenAi(const QJsonObject& settings) {
  // Only an explicit false selects another service; a missing or null value reads as OpenAI.
  return settings.value(QStringLiteral("serviceIsOpenAI")) != QJsonValue(false);
}
}  // namespace

QString ProjectSettingsDialogState::keyLabelFor(const QJsonObject& settings) {
  // A configured key wins over the service name: the field then offers to replace the key rather
  // than ask for one.
  if (isTrue(settings, "configured")) return QStringLiteral("Replace API key (optional)");
  return usesOpenAi(settings) ? QStringLiteral("OpenAI API key") : QStringLiteral("API key");
}

QString ProjectSettingsDialogState::serviceTextFor(const QJsonObject& settings) {
  using namespace projects::texts;
  // With the service not OpenAI and "serviceHost" of "  " or missing, the trimmed host is empty
  // and otherService names it instead.
  if (usesOpenAi(settings)) return sentTo + QStringLiteral("OpenAI") + staysOnServer + billedByOpenAi;
  const QString host = settings.value(QStringLiteral("serviceHost")).toString().trimmed();
  return sentTo + (host.isEmpty() ? otherService : host) + staysOnServer;
}

// Before any load, the empty object reads as not configured and as using OpenAI.
QString ProjectSettingsDialogState::keyLabel() const { return keyLabelFor(m_settings.value_or(QJsonObject())); }

QString ProjectSettingsDialogState::serviceText() const { return serviceTextFor(m_settings.value_or(QJsonObject())); }

QVariantList ProjectSettingsDialogState::facts() const {
  QVariantList list;
  if (!m_settings) return list;
  // Dismissed or superseded notes are skipped via isVisible; each row keeps the raw fact so
  // factAction can send its id and revision back.
  for (const QJsonValue& value : m_settings->value(QStringLiteral("learnedFacts")).toArray()) {
    const QJsonObject fact = value.toObject();
    if (!isVisible(fact)) continue;
    const bool pending = fact.value(QStringLiteral("status")).toString() == QLatin1String("pending");
    QVariantList sources;
    for (const QJsonValue& source : fact.value(QStringLiteral("sources")).toArray())
      sources.append(source.toObject().toVariantMap());
    list.append(QVariantMap{
        {QStringLiteral("fact"), fact.toVariantMap()},
        {QStringLiteral("id"), fact.value(QStringLiteral("id")).toString()},
        {QStringLiteral("byline"), fact.value(QStringLiteral("category")).toString() + QStringLiteral(" · ") +
                                       projectTime(fact.value(QStringLiteral("updated_at")))},
        {QStringLiteral("text"), fact.value(QStringLiteral("text")).toString()},
        {QStringLiteral("pending"), pending},
        {QStringLiteral("question"), pending ? fact.value(QStringLiteral("question")).toString() : QString()},
        {QStringLiteral("sourceChanged"), isTrue(fact, "source_changed")},
        {QStringLiteral("sources"), sources},
    });
  }
  return list;
}

bool ProjectSettingsDialogState::anyPending() const {
  // Rebuilds the full fact list on each call; only the pending flags are read.
  const QVariantList list = facts();
  return std::any_of(list.begin(), list.end(),
                     [](const QVariant& f) { return f.toMap().value(QStringLiteral("pending")).toBool(); });
}

QVariantList ProjectSettingsDialogState::history() const {
  QVariantList tiles;
  if (!m_settings) return tiles;
  for (const QJsonValue& entry : m_settings->value(QStringLiteral("history")).toArray()) {
    // The raw entry rides along with the tile so undo can take its id.
    QVariantMap tile = historyTile(entry.toObject());
    tile.insert(QStringLiteral("entry"), entry.toObject().toVariantMap());
    tiles.append(tile);
  }
  return tiles;
}

QString ProjectSettingsDialogState::saveText() const {
  return m_saving ? QStringLiteral("Saving…") : QStringLiteral("Save");
}

std::optional<int> ProjectSettingsDialogState::dailyLimit(const QString& typed) {
  bool ok = false;
  // " 20 " trims to 20 and passes; "0", "501", "2.5", "abc" and "" all give no limit.
  const int value = typed.trimmed().toInt(&ok);
  if (!ok || value < 1 || value > 500) return std::nullopt;
  return value;
}

std::optional<QJsonObject> ProjectSettingsDialogState::body() const {
  // A refused limit is the only way body returns none, which save reports as badDailyLimit.
  const std::optional<int> limit = dailyLimit(m_limit);
  if (!limit) return std::nullopt;
  QJsonObject context;
  for (const QString& key : contextKeys) context.insert(key, m_context.value(key).toString().trimmed());
  QJsonObject body{
      {QStringLiteral("revision"), m_revision},
      {QStringLiteral("enabled"), m_enabled},
      {QStringLiteral("model"), m_model.trimmed()},
      {QStringLiteral("dailyLimit"), *limit},
      {QStringLiteral("excludedChannels"), QJsonArray::fromStringList(m_excluded)},
      {QStringLiteral("context"), context},
      {QStringLiteral("forgetKey"), m_forgetKey},
  };
  // A blank key field keeps the stored key: the body says nothing of it.
  if (!m_key.trimmed().isEmpty()) body.insert(QStringLiteral("apiKey"), m_key.trimmed());
  return body;
}

QVariant ProjectSettingsDialogState::correction(const QString& text) {
  const QString trimmed = text.trimmed();
  return trimmed.isEmpty() ? QVariant() : QVariant(trimmed);
}

// Without a chat, m_started stays false, so calling start again after setChat still loads.
void ProjectSettingsDialogState::start() {
  if (m_started || !m_chat) return;
  m_started = true;
  load(true);
}

void ProjectSettingsDialogState::dispose() { m_disposed = true; }

QCoro::Task<> ProjectSettingsDialogState::load(bool initialise) {
  // The object may be destroyed during the await; self turns null then and the checks after it
  // stop before any member is touched.
  QPointer<ProjectSettingsDialogState> self(this);
  QPointer<ChatApi> api = m_chat ? m_chat->api() : nullptr;
  try {
    if (!api) throw ApiException(hollowmere::texts::couldNotConnect);
    const QString path = QStringLiteral("/api/projects/settings");
    const QJsonValue answer = co_await api->request(path);
    if (!self || m_disposed) co_return;
    const QJsonObject settings = answer.toObject();
    m_settings = settings;
    if (initialise) {
      const QJsonValue revision = settings.value(QStringLiteral("revision"));
      // A missing revision is kept as null, so each body still carries a "revision" key.
      m_revision = revision.isUndefined() ? QJsonValue(QJsonValue::Null) : revision;
      m_enabled = settings.value(QStringLiteral("enabled")).toBool();
      m_model = settings.value(QStringLiteral("model")).toString();
      // The number goes through QVariant into the text field: 50 reads as "50".
      m_limit = settings.value(QStringLiteral("dailyLimit")).toVariant().toString();
      // Channels ticked before the answer arrived stay listed; ids already present are not added
      // again.
      for (const QJsonValue& id : settings.value(QStringLiteral("excludedChannels")).toArray())
        if (!m_excluded.contains(id.toString())) m_excluded.append(id.toString());
      const QJsonObject context = settings.value(QStringLiteral("context")).toObject();
      for (const QString& key : contextKeys) m_context.insert(key, context.value(key).toString());
      // Must follow the assignment of m_settings, since facts reads the loaded settings.
      m_pendingAtStart = anyPending();
    }
    notify();
  } catch (...) {
    if (!self || m_disposed) co_return;
    m_error = errorText(std::current_exception());
    notify();
  }
}

void ProjectSettingsDialogState::save() {
  // Settings must be loaded first: body sends the revision they were read at.
  if (m_saving || !m_settings || m_disposed) return;
  const std::optional<QJsonObject> made = body();
  if (!made) {
    m_error = projects::texts::badDailyLimit;
    notify();
    return;
  }
  m_saving = true;
  m_error.reset();
  notify();
  // The task is not awaited; it runs until its first await and save returns.
  runSave(*made);
}

QCoro::Task<> ProjectSettingsDialogState::runSave(QJsonObject body) {
  QPointer<ProjectSettingsDialogState> self(this);
  QPointer<ChatApi> api = m_chat ? m_chat->api() : nullptr;
  std::optional<QString> failure;
  try {
    if (!api) throw ApiException(hollowmere::texts::couldNotConnect);
    const QString path = QStringLiteral("/api/projects/settings");
    const QString method = QStringLiteral("PUT");
    const std::optional<QJsonObject> sent = body;
    co_await api->request(path, method, sent);
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  // On success m_saving stays true, keeping Save disabled until the dialog closes on saved.
  if (!self) co_return;
  if (!failure) {
    // The key lives only in its field, and only until it is stored.
    m_key.clear();
    notify();
    if (!m_disposed) emit saved();
    co_return;
  }
  // A failure after dispose is dropped: nothing is shown for a closed dialog.
  if (m_disposed) co_return;
  m_error = failure;
  m_saving = false;
  notify();
}

void ProjectSettingsDialogState::undo(const QJsonObject& entry) {
  // An entry without an id yields an empty id in the path; no body is sent.
  if (m_saving || m_disposed) return;
  runChange(
      QStringLiteral("POST"),
      QStringLiteral("/api/project-history/") + entry.value(QStringLiteral("id")).toString() + QStringLiteral("/undo"),
      std::nullopt);
}

void ProjectSettingsDialogState::factAction(const QJsonObject& fact, const QString& action, const QString& text) {
  if (m_saving || m_disposed) return;
  const bool edit = action == QLatin1String("edit");
  // An edit with blank text is ignored without any message.
  if (edit && text.trimmed().isEmpty()) return;
  // "dismiss" sets the status to dismissed; "confirm", "edit" and any other action set it to
  // active, and the question is cleared either way.
  const QJsonObject body{
      {QStringLiteral("revision"), fact.value(QStringLiteral("revision"))},
      {QStringLiteral("category"), fact.value(QStringLiteral("category"))},
      {QStringLiteral("text"), edit ? QJsonValue(text.trimmed()) : fact.value(QStringLiteral("text"))},
      {QStringLiteral("status"),
       action == QLatin1String("dismiss") ? QStringLiteral("dismissed") : QStringLiteral("active")},
      {QStringLiteral("question"), QString()},
  };
  runChange(QStringLiteral("PATCH"),
            QStringLiteral("/api/project-business/") + fact.value(QStringLiteral("id")).toString(), body);
}

QCoro::Task<> ProjectSettingsDialogState::runChange(QString method, QString path, std::optional<QJsonObject> body) {
  QPointer<ProjectSettingsDialogState> self(this);
  // Set before the request, so the guards in undo, factAction and save refuse a second request
  // while this one runs.
  m_saving = true;
  notify();
  QPointer<ChatApi> api = m_chat ? m_chat->api() : nullptr;
  std::optional<QString> failure;
  try {
    if (!api) throw ApiException(hollowmere::texts::couldNotConnect);
    co_await api->request(path, method, body);
  } catch (...) {
    failure = errorText(std::current_exception());
  }
  if (!self) co_return;
  if (!failure && !m_disposed) {
    // Reloads without initialising, so facts and history refresh while the partner's unsaved edits
    // in the fields are kept.
    co_await load(false);
    if (!self) co_return;
  }
  if (m_disposed) co_return;
  // On success an earlier error is left as it was; only a new failure replaces it.
  if (failure) m_error = failure;
  m_saving = false;
  notify();
}

}  // namespace hollowmere
