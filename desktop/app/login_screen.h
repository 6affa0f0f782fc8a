#pragma once

#include "client/chat_state.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace hollowmere {

namespace texts::signIn {
inline const QString required = QStringLiteral("This field is required.");
inline const QString passwordTooShort = QStringLiteral("Use at least 12 characters.");
inline const QString welcomeBack = QStringLiteral("Welcome back.");
inline const QString makeYourselfAtHome = QStringLiteral("Make yourself at home.");
inline const QString signInLine = QStringLiteral("Sign in to your private workspace.");
inline const QString createLine = QStringLiteral("Create your account with a setup code or your partner’s invitation.");
inline const QString openWorkspace = QStringLiteral("Open your workspace");
inline const QString createAccount = QStringLiteral("Create account");
inline const QString toCreateMode = QStringLiteral("New here? Create your account");
inline const QString toSignInMode = QStringLiteral("Already have an account? Sign in");
inline const QString showPassword = QStringLiteral("Show password");
inline const QString hidePassword = QStringLiteral("Hide password");
inline const QString trustCertificate = QStringLiteral("Trust this certificate");
inline const QString trustNewCertificate = QStringLiteral("Trust the new certificate");
}  // namespace texts::signIn

// The sign-in screen's own state: the form's texts, the two modes, the one
// submission in flight and the message it ended with. The screen only lays
// this out.
class LoginScreenState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(hollowmere::ChatState* chat READ chat WRITE setChat NOTIFY changed)
  Q_PROPERTY(double width READ width WRITE setWidth NOTIFY changed)
  Q_PROPERTY(double height READ height WRITE setHeight NOTIFY changed)

  Q_PROPERTY(QString server READ server WRITE setServer NOTIFY changed)
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
  Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
  Q_PROPERTY(QString code READ code WRITE setCode NOTIFY changed)

  Q_PROPERTY(bool createMode READ createMode NOTIFY changed)
  Q_PROPERTY(bool busy READ busy NOTIFY changed)
  Q_PROPERTY(bool passwordHidden READ passwordHidden NOTIFY changed)
  Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
  Q_PROPERTY(QString error READ errorText NOTIFY changed)
  Q_PROPERTY(QString storageNotice READ storageNotice NOTIFY changed)
  Q_PROPERTY(bool hasCertificate READ hasCertificate NOTIFY changed)
  Q_PROPERTY(QString fingerprintLines READ fingerprintLines NOTIFY changed)
  Q_PROPERTY(QString trustText READ trustText NOTIFY changed)

  Q_PROPERTY(QString serverError READ serverError NOTIFY changed)
  Q_PROPERTY(QString emailError READ emailError NOTIFY changed)
  Q_PROPERTY(QString passwordError READ passwordError NOTIFY changed)
  Q_PROPERTY(QString nameError READ nameError NOTIFY changed)
  Q_PROPERTY(QString codeError READ codeError NOTIFY changed)

  Q_PROPERTY(bool wide READ wide NOTIFY changed)
  Q_PROPERTY(double margin READ margin NOTIFY changed)
  Q_PROPERTY(double formWidth READ formWidth NOTIFY changed)
  Q_PROPERTY(QString heading READ heading NOTIFY changed)
  Q_PROPERTY(QString subheading READ subheading NOTIFY changed)
  Q_PROPERTY(QString submitText READ submitText NOTIFY changed)
  Q_PROPERTY(QString modeText READ modeText NOTIFY changed)
  Q_PROPERTY(QString passwordTip READ passwordTip NOTIFY changed)

 public:
  explicit LoginScreenState(QObject* parent = nullptr);

  // The side panel needs room on both axes.
  static bool isWide(double width, double height) { return width > 850 && height > 650; }
  static double maxFormWidth() { return 410; }
  // Empty when the value passes.
  static QString requiredRule(const QString& value);
  static QString passwordRule(const QString& password);

  ChatState* chat() const { return m_chat; }
  // The screen opens when it is first given its state: the error shown then
  // and the server address offered come from that moment.
  void setChat(ChatState* chat);
  double width() const { return m_width; }
  void setWidth(double width);
  double height() const { return m_height; }
  void setHeight(double height);

  QString server() const { return m_server; }
  void setServer(const QString& text) { setText(m_server, text); }
  QString email() const { return m_email; }
  void setEmail(const QString& text) { setText(m_email, text); }
  QString password() const { return m_password; }
  void setPassword(const QString& text) { setText(m_password, text); }
  QString name() const { return m_name; }
  void setName(const QString& text) { setText(m_name, text); }
  QString code() const { return m_code; }
  void setCode(const QString& text) { setText(m_code, text); }

  bool createMode() const { return m_createMode; }
  bool busy() const { return m_busy; }
  bool passwordHidden() const { return m_passwordHidden; }
  std::optional<QString> error() const { return m_error; }
  bool hasError() const { return m_error.has_value(); }
  QString errorText() const { return m_error.value_or(QString()); }
  QString storageNotice() const;
  // The certificate the last attempt was refused for, offered to be trusted.
  std::optional<RefusedCertificate> refusedCertificate() const { return m_refused; }
  bool hasCertificate() const { return m_refused.has_value(); }
  // Its fingerprint in two lines of sixteen pairs, broken after a ':'.
  QString fingerprintLines() const;
  QString trustText() const;

  QString serverError() const { return m_serverError; }
  QString emailError() const { return m_emailError; }
  QString passwordError() const { return m_passwordError; }
  QString nameError() const { return m_nameError; }
  QString codeError() const { return m_codeError; }

  bool wide() const { return isWide(m_width, m_height); }
  double margin() const { return wide() ? 48 : 24; }
  double formWidth() const;
  QString heading() const;
  QString subheading() const;
  QString submitText() const;
  QString modeText() const;
  QString passwordTip() const;

  // Validates what is shown and, when it passes and nothing is in flight,
  // signs in or registers.
  Q_INVOKABLE void submit();
  Q_INVOKABLE void switchMode();
  Q_INVOKABLE void togglePassword();
  // Trusts the refused certificate for its server and signs in again.
  Q_INVOKABLE void trustCertificate();
  // Checks every field the current mode shows; each keeps its own message.
  bool validate();

 signals:
  void changed();

 private:
  void notify() { emit changed(); }
  void setText(QString& field, const QString& text);
  QCoro::Task<> send(QString server, QString email, QString password, std::optional<QString> name,
                     std::optional<QString> code);

  QPointer<ChatState> m_chat;
  double m_width = 0;
  double m_height = 0;
  QString m_server, m_email, m_password, m_name, m_code;
  QString m_serverError, m_emailError, m_passwordError, m_nameError, m_codeError;
  bool m_createMode = false;
  bool m_busy = false;
  bool m_passwordHidden = true;
  std::optional<QString> m_error;
  std::optional<RefusedCertificate> m_refused;
};

}  // namespace hollowmere
