/*
 * Holds the colours, font family names, font sizes and corner radii that QML views read through
 * the singleton Theme. Each value is a public member bound to a MEMBER CONSTANT property, so QML
 * reads the field directly and is never told of a later change. All values come from default
 * member initialisers; nothing here computes or adjusts them. A new role needs a property line and
 * a member of the same name and type.
 */
#pragma once

#include <QColor>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace hollowmere {

// hollowmereTheme: the one palette and set of text roles, read by every view
// as the singleton `Theme`. Controls use the Basic style, customised from here.
class HollowmereTheme : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Theme)
  QML_SINGLETON
  Q_PROPERTY(QColor accent MEMBER accent CONSTANT)
  Q_PROPERTY(QColor ink MEMBER ink CONSTANT)
  Q_PROPERTY(QColor grey MEMBER grey CONSTANT)
  Q_PROPERTY(QColor line MEMBER line CONSTANT)
  Q_PROPERTY(QColor paper MEMBER paper CONSTANT)
  Q_PROPERTY(QColor night MEMBER night CONSTANT)
  Q_PROPERTY(QColor mint MEMBER mint CONSTANT)
  Q_PROPERTY(QColor alertText MEMBER alertText CONSTANT)
  Q_PROPERTY(QColor alertFill MEMBER alertFill CONSTANT)
  Q_PROPERTY(QColor surface MEMBER surface CONSTANT)
  Q_PROPERTY(QColor sand MEMBER sand CONSTANT)
  Q_PROPERTY(QColor callFill MEMBER callFill CONSTANT)
  Q_PROPERTY(QColor commentHover MEMBER commentHover CONSTANT)
  Q_PROPERTY(QColor online MEMBER online CONSTANT)
  Q_PROPERTY(QColor offline MEMBER offline CONSTANT)
  Q_PROPERTY(QColor selectedBorder MEMBER selectedBorder CONSTANT)
  Q_PROPERTY(QColor viewerBackground MEMBER viewerBackground CONSTANT)
  Q_PROPERTY(QColor loadError MEMBER loadError CONSTANT)
  Q_PROPERTY(QColor bannerErrorText MEMBER bannerErrorText CONSTANT)
  Q_PROPERTY(QColor bannerErrorFill MEMBER bannerErrorFill CONSTANT)
  Q_PROPERTY(QColor connectingText MEMBER connectingText CONSTANT)
  Q_PROPERTY(QColor connectingFill MEMBER connectingFill CONSTANT)
  Q_PROPERTY(QString fontFamily MEMBER fontFamily CONSTANT)
  Q_PROPERTY(QString monoFamily MEMBER monoFamily CONSTANT)
  Q_PROPERTY(int largeHeadline MEMBER largeHeadline CONSTANT)
  Q_PROPERTY(int mediumHeadline MEMBER mediumHeadline CONSTANT)
  Q_PROPERTY(int largeTitle MEMBER largeTitle CONSTANT)
  Q_PROPERTY(int mediumTitle MEMBER mediumTitle CONSTANT)
  Q_PROPERTY(int largeBody MEMBER largeBody CONSTANT)
  Q_PROPERTY(int mediumBody MEMBER mediumBody CONSTANT)
  Q_PROPERTY(int smallBody MEMBER smallBody CONSTANT)
  Q_PROPERTY(int tiny MEMBER tiny CONSTANT)
  Q_PROPERTY(int fieldRadius MEMBER fieldRadius CONSTANT)
  Q_PROPERTY(int dialogRadius MEMBER dialogRadius CONSTANT)

 public:
  using QObject::QObject;

  // The u suffix makes each literal an unsigned int, the QRgb type QColor accepts, which it reads
  // as alpha, red, green and blue from the top byte down. Keep the leading byte in any new colour,
  // or the colour's alpha changes with it.
  QColor accent{0xFF24664Cu};
  QColor ink{0xFF172D27u};
  QColor grey{0xFF6D7A73u};
  QColor line{0xFFE4E9E2u};
  QColor paper{0xFFF8F9F6u};
  QColor night{0xFF152B25u};
  QColor mint{0xFFBAE4C9u};
  QColor alertText{0xFFA5432Du};
  QColor alertFill{0xFFFFF0EBu};
  // Uses Qt's predefined white rather than a literal, so it needs no alpha byte.
  QColor surface{Qt::white};
  QColor sand{0xFFE6DEC8u};
  QColor callFill{0xFFF0F5EEu};
  QColor commentHover{0xFFE7EBE8u};
  QColor online{0xFF78BF8Eu};
  QColor offline{0xFF87968Du};
  QColor selectedBorder{0xFF9EBFAAu};
  QColor viewerBackground{0xFF111D18u};
  QColor loadError{0xFFE65100u};
  // The workspace screen's banners.
  QColor bannerErrorText{0xFFA34A2Eu};
  QColor bannerErrorFill{0xFFFFF0E7u};
  QColor connectingText{0xFF8B7035u};
  QColor connectingFill{0xFFFFF5DBu};
  // If no installed font has this family name, Qt's font matching falls back to another font
  // rather than failing.
  QString fontFamily = QStringLiteral("DejaVu Sans");
  QString monoFamily = QStringLiteral("DejaVu Sans Mono");
  // Sizes carry no unit here; the views decide how to apply them. mediumTitle and largeBody share
  // the value 15, and fieldRadius equals tiny, but each stays a separate role so either can change
  // alone.
  int largeHeadline = 38;
  int mediumHeadline = 26;
  int largeTitle = 21;
  int mediumTitle = 15;
  int largeBody = 15;
  int mediumBody = 14;
  int smallBody = 12;
  int tiny = 10;
  int fieldRadius = 10;
  int dialogRadius = 18;
};

}  // namespace hollowmere
