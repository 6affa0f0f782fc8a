/*
 * Stores text secrets per key, either in the system keyring through QKeychain jobs or in an
 * in-memory hash for tests. Each keychain operation makes one job for the "Hollowmere" service and
 * runs it through runJob until its finished signal. It then reads the job's error to decide the
 * result. The job is held by a unique_ptr whose deleter defers deletion. MemoryStore counts every
 * call and can be told to throw, operation by operation.
 */
#include "credential_store.h"

#include <QCoroSignal>
#include <qt6keychain/keychain.h>

#include <memory>

namespace hollowmere {

namespace {

const QString keychainService = QStringLiteral("Hollowmere");

// The job is deleted by us, not by the keyring library, so its result can
// still be read after the finished signal resumed the coroutine.
struct JobDeleter {
  void operator()(QKeychain::Job* job) const { job->deleteLater(); }
};

QCoro::Task<> runJob(QKeychain::Job* job) {
  job->setAutoDelete(false);
  job->start();
  co_await qCoro(job, &QKeychain::Job::finished);
}

}  // namespace

QCoro::Task<std::optional<QString>> KeychainStore::read(QString key) {
  std::unique_ptr<QKeychain::ReadPasswordJob, JobDeleter> job(new QKeychain::ReadPasswordJob(keychainService));
  job->setKey(key);
  co_await runJob(job.get());
  // A missing entry is not an error, so read yields an empty optional; any other error is thrown
  // with the keyring's own text.
  if (job->error() == QKeychain::EntryNotFound) co_return std::nullopt;
  if (job->error() != QKeychain::NoError) throw CredentialStoreError(job->errorString());
  co_return job->textData();
}

QCoro::Task<> KeychainStore::write(QString key, QString value) {
  std::unique_ptr<QKeychain::WritePasswordJob, JobDeleter> job(new QKeychain::WritePasswordJob(keychainService));
  job->setKey(key);
  job->setTextData(value);
  co_await runJob(job.get());
  if (job->error() != QKeychain::NoError) throw CredentialStoreError(job->errorString());
}

QCoro::Task<> KeychainStore::remove(QString key) {
  std::unique_ptr<QKeychain::DeletePasswordJob, JobDeleter> job(new QKeychain::DeletePasswordJob(keychainService));
  job->setKey(key);
  co_await runJob(job.get());
  // Removing a key that was never stored counts as success.
  if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
    throw CredentialStoreError(job->errorString());
}

QCoro::Task<std::optional<QString>> MemoryStore::read(QString key) {
  // The counter rises before the fail switch is checked, so refused calls are counted too.
  ++reads;
  if (failRead) throw CredentialStoreError(QStringLiteral("The keyring is locked."));
  co_return values.contains(key) ? std::optional<QString>(values.value(key)) : std::nullopt;
}

QCoro::Task<> MemoryStore::write(QString key, QString value) {
  ++writes;
  if (failWrite) throw CredentialStoreError(QStringLiteral("The keyring is locked."));
  values.insert(key, value);
  co_return;
}

QCoro::Task<> MemoryStore::remove(QString key) {
  ++removes;
  if (failRemove) throw CredentialStoreError(QStringLiteral("The keyring is locked."));
  values.remove(key);
  co_return;
}

}  // namespace hollowmere
