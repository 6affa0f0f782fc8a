#include "login_screen.h"

#include <algorithm>

namespace hollowmere {

LoginScreenState::LoginScreenState(QObject* parent) : QObject(parent) {}

QString LoginScreenState::requiredRule(const QString& value) {
  return value.trimmed().isEmpty() ? texts::signIn::required : QString();
}

QString LoginScreenState::passwordRule(const QString& password) {
  // Characters as people count them, so a password of accented letters or
  // emoji is not judged by its encoding.
  return password.toUcs4().size() < 12 ? texts::signIn::passwordTooShort : QString();
}

void LoginScreenState::setChat(ChatState* chat) {
  if (m_chat || !chat) return;
  m_chat = chat;
  m_error = chat->error();
  m_refused = chat->refusedCertificate();
  // A client is still held only when the stored session's server did not
  // answer: offer its address again.
  if (ChatApi* api = chat->api()) m_server = api->server();
  // The storage notice follows the state while the screen is shown.
  connect(chat, &ChatState::changed, this, &LoginScreenState::changed);
  notify();
}

void LoginScreenState::setWidth(double width) {
  if (width == m_width) return;
  m_width = width;
  notify();
}

void LoginScreenState::setHeight(double height) {
  if (height == m_height) return;
  m_height = height;
  notify();
}

void LoginScreenState::setText(QString& field, const QString& text) {
  if (field == text) return;
  field = text;
  notify();
}

QString LoginScreenState::fingerprintLines() const {
  if (!m_refused) return {};
  const QString& fingerprint = m_refused->fingerprint;
  const qsizetype half = (fingerprint.size() + 1) / 2;
  const qsizetype cut = fingerprint.indexOf(QLatin1Char(':'), half - 2);
  if (cut < 0) return fingerprint;
  return fingerprint.left(cut + 1) + QLatin1Char('\n') + fingerprint.mid(cut + 1);
}

QString LoginScreenState::trustText() const {
  return m_refused && m_refused->changed ? texts::signIn::trustNewCertificate : texts::signIn::trustCertificate;
}

QString LoginScreenState::storageNotice() const {
  return m_chat ? m_chat->storageNotice().value_or(QString()) : QString();
}

double LoginScreenState::formWidth() const {
  const double side = wide() ? m_width / 2 : m_width;
  return std::clamp(side - 2 * margin(), 0.0, maxFormWidth());
}

QString LoginScreenState::heading() const {
  return m_createMode ? texts::signIn::makeYourselfAtHome : texts::signIn::welcomeBack;
}

QString LoginScreenState::subheading() const {
  return m_createMode ? texts::signIn::createLine : texts::signIn::signInLine;
}

QString LoginScreenState::submitText() const {
  return m_createMode ? texts::signIn::createAccount : texts::signIn::openWorkspace;
}

QString LoginScreenState::modeText() const {
  return m_createMode ? texts::signIn::toSignInMode : texts::signIn::toCreateMode;
}

QString LoginScreenState::passwordTip() const {
  return m_passwordHidden ? texts::signIn::showPassword : texts::signIn::hidePassword;
}

bool LoginScreenState::validate() {
  m_serverError = requiredRule(m_server);
  m_emailError = requiredRule(m_email);
  // The password has its own rule; it is taken as typed, spaces and all.
  m_passwordError = passwordRule(m_password);
  // The name and code fields exist only in create mode.
  m_nameError = m_createMode ? requiredRule(m_name) : QString();
  m_codeError = m_createMode ? requiredRule(m_code) : QString();
  notify();
  return m_serverError.isEmpty() && m_emailError.isEmpty() && m_passwordError.isEmpty() && m_nameError.isEmpty() &&
         m_codeError.isEmpty();
}

void LoginScreenState::submit() {
  if (!validate() || m_busy || !m_chat) return;
  m_busy = true;
  m_error.reset();
  m_refused.reset();
  notify();
  // The name alone makes it a registration, so sign-in mode sends neither.
  std::optional<QString> name, code;
  if (m_createMode) {
    name = m_name.trimmed();
    code = m_code.trimmed();
  }
  send(m_server, m_email, m_password, name, code);
}

QCoro::Task<> LoginScreenState::send(QString server, QString email, QString password, std::optional<QString> name,
                                     std::optional<QString> code) {
  QPointer<LoginScreenState> self(this);
  QPointer<ChatState> chat = m_chat;
  std::exception_ptr failure;
  try {
    co_await chat->authenticate(server, email, password, name, code);
  } catch (...) {
    failure = std::current_exception();
  }
  // On success the workspace has usually replaced this screen by now.
  if (!self) co_return;
  if (failure) {
    m_error = hollowmere::errorText(failure);
    m_refused = refusedCertificateOf(failure);
  }
  m_busy = false;
  notify();
}

void LoginScreenState::switchMode() {
  if (m_busy) return;
  m_createMode = !m_createMode;
  m_error.reset();
  m_refused.reset();
  // The name and code fields come back fresh, without an old message.
  m_nameError.clear();
  m_codeError.clear();
  notify();
}

void LoginScreenState::trustCertificate() {
  if (!m_refused || m_busy || !m_chat) return;
  m_chat->trustCertificate(m_refused->server, m_refused->fingerprint);
  // The sentence about the refusal has served; what remains is the sign-in.
  m_refused.reset();
  m_error.reset();
  notify();
  submit();
}

void LoginScreenState::togglePassword() {
  m_passwordHidden = !m_passwordHidden;
  notify();
}

}  // namespace hollowmere
