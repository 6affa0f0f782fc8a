/*
 * Gives views a replaceable file chooser that falls back to the toolkit's modal open and save
 * dialogs. install stores a pointer that current returns. That pointer is not owned, and
 * installing null restores the fallback.
 */
#include "platform/file_chooser.h"

#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QSaveFile>

namespace hollowmere {

namespace {
FileChooser* installed = nullptr;
}

FileChooser* FileChooser::current() {
  static DialogFileChooser fallback;
  return installed ? installed : &fallback;
}

void FileChooser::install(FileChooser* chooser) { installed = chooser; }

QCoro::Task<std::optional<PickedFile>> DialogFileChooser::openFile(QString title, bool imagesOnly) {
  const QString filter = imagesOnly ? QStringLiteral("Images (*.png *.jpg *.jpeg *.webp *.gif)") : QString();
  const QString path = QFileDialog::getOpenFileName(nullptr, title, QString(), filter);
  // An empty path means the person cancelled.
  if (path.isEmpty()) co_return std::nullopt;
  const QFileInfo info(path);
  PickedFile file;
  file.name = info.fileName();
  file.path = path;
  if (info.exists()) file.size = info.size();
  // Each call makes a new, unopened QFile that the caller must open.
  file.open = [path] { return std::unique_ptr<QIODevice>(new QFile(path)); };
  co_return file;
}

QCoro::Task<bool> DialogFileChooser::saveFile(QString title, QString suggestedName, QByteArray bytes) {
  const QString path = QFileDialog::getSaveFileName(nullptr, title, suggestedName);
  if (path.isEmpty()) co_return false;
  QSaveFile out(path);
  // QSaveFile replaces the target only on commit, so a failed or short write leaves any existing
  // file untouched and is thrown.
  if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
    throw std::runtime_error(out.errorString().toStdString());
  co_return true;
}

}  // namespace hollowmere
