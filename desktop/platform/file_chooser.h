#pragma once

#include <QCoroTask>
#include <QByteArray>
#include <QIODevice>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace hollowmere {

// A file the person picked. Some platforms hand over only a stream (no
// path), and some cannot tell the size.
struct PickedFile {
  QString name;
  std::optional<QString> path;
  std::optional<qint64> size;
  std::function<std::unique_ptr<QIODevice>()> open;
};

// The desktop's file chooser, behind a seam so tests can answer it.
class FileChooser {
 public:
  virtual ~FileChooser() = default;
  virtual QCoro::Task<std::optional<PickedFile>> openFile(QString title, bool imagesOnly) = 0;
  // True when the person saved the bytes; false when they cancelled.
  virtual QCoro::Task<bool> saveFile(QString title, QString suggestedName, QByteArray bytes) = 0;

  // The chooser the views use; the application installs the real one.
  static FileChooser* current();
  static void install(FileChooser* chooser);
};

// The real chooser: the toolkit's file dialogs.
class DialogFileChooser : public FileChooser {
 public:
  QCoro::Task<std::optional<PickedFile>> openFile(QString title, bool imagesOnly) override;
  QCoro::Task<bool> saveFile(QString title, QString suggestedName, QByteArray bytes) override;
};

}  // namespace hollowmere
