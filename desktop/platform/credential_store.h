#pragma once

#include <QCoroTask>
#include <QHash>
#include <QString>

#include <optional>
#include <stdexcept>

namespace hollowmere {

// Failures of the platform's secure store keep the platform's own text.
class CredentialStoreError : public std::runtime_error {
 public:
  explicit CredentialStoreError(const QString& text) : std::runtime_error(text.toStdString()) {}
};

// One text value per key, kept by the desktop's secure store. Every operation
// may fail with CredentialStoreError; read yields nothing when no value exists.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
  virtual QCoro::Task<> write(QString key, QString value) = 0;
  virtual QCoro::Task<> remove(QString key) = 0;
};

// The product's store: the system keyring under the service "Hollowmere".
class KeychainStore : public CredentialStore {
 public:
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<> write(QString key, QString value) override;
  QCoro::Task<> remove(QString key) override;
};

// Stands in for the keyring where none can run (tests, headless machines).
// The fail switches let a test see how the session logic copes with a
// keyring that refuses to work.
class MemoryStore : public CredentialStore {
 public:
  QCoro::Task<std::optional<QString>> read(QString key) override;
  QCoro::Task<> write(QString key, QString value) override;
  QCoro::Task<> remove(QString key) override;

  QHash<QString, QString> values;
  bool failRead = false;
  bool failWrite = false;
  bool failRemove = false;
  int reads = 0;
  int writes = 0;
  int removes = 0;
};

}  // namespace hollowmere
