/*
 * Exposes a fixed set of strings from the texts namespace to QML as a singleton named Texts, each
 * as a read-only property. Each QString member is copied from its texts:: constant when the object
 * is built. Its Q_PROPERTY with MEMBER and CONSTANT lets QML read the field directly, with no
 * getter and no change signal. QML_SINGLETON with QML_NAMED_ELEMENT has the QML engine create the
 * instance through the inherited QObject constructor. A new string needs both a property line and
 * a member line with the same name.
 */
#pragma once

#include "texts.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace hollowmere {

// The sentences of texts.h that views write themselves, read as the singleton
// `Texts`, so that each stays defined once.
class WorkspaceTexts : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Texts)
  QML_SINGLETON
  Q_PROPERTY(QString you MEMBER you CONSTANT)
  Q_PROPERTY(QString edited MEMBER edited CONSTANT)
  Q_PROPERTY(QString seen MEMBER seen CONSTANT)
  Q_PROPERTY(QString photoUnavailable MEMBER photoUnavailable CONSTANT)
  Q_PROPERTY(QString openLargerImage MEMBER openLargerImage CONSTANT)
  Q_PROPERTY(QString messageActions MEMBER messageActions CONSTANT)
  Q_PROPERTY(QString cancel MEMBER cancel CONSTANT)
  Q_PROPERTY(QString editMessage MEMBER editMessage CONSTANT)
  Q_PROPERTY(QString saveChanges MEMBER saveChanges CONSTANT)
  Q_PROPERTY(QString loadEarlier MEMBER loadEarlier CONSTANT)
  Q_PROPERTY(QString remove MEMBER remove CONSTANT)
  Q_PROPERTY(QString attachFile MEMBER attachFile CONSTANT)
  Q_PROPERTY(QString sharePhoto MEMBER sharePhoto CONSTANT)
  Q_PROPERTY(QString sendMessage MEMBER sendMessage CONSTANT)
  Q_PROPERTY(QString loadingConversations MEMBER loadingConversations CONSTANT)
  Q_PROPERTY(QString createChannel MEMBER createChannel CONSTANT)
  Q_PROPERTY(QString invitationCopied MEMBER invitationCopied CONSTANT)
  Q_PROPERTY(QString closeImage MEMBER closeImage CONSTANT)
  Q_PROPERTY(QString copyImage MEMBER copyImage CONSTANT)
  Q_PROPERTY(QString shareImage MEMBER shareImage CONSTANT)
  Q_PROPERTY(QString saveImageEntry MEMBER saveImageEntry CONSTANT)
  Q_PROPERTY(QString shareInHollowmere MEMBER shareInHollowmere CONSTANT)
  Q_PROPERTY(QString newestMessages MEMBER newestMessages CONSTANT)
  Q_PROPERTY(QString messageNotifications MEMBER messageNotifications CONSTANT)
  Q_PROPERTY(QString messageNotificationsDetail MEMBER messageNotificationsDetail CONSTANT)

 public:
  using QObject::QObject;

  // Because every property is CONSTANT, assigning one of these fields after QML has read it never
  // reaches existing bindings. Set values only through the initialisers here, and keep each member
  // name equal to the name in its Q_PROPERTY line.
  QString you = texts::you;
  QString edited = texts::edited;
  QString seen = texts::seen;
  QString photoUnavailable = texts::photoUnavailable;
  QString openLargerImage = texts::openLargerImage;
  QString messageActions = texts::messageActions;
  QString cancel = texts::cancel;
  QString editMessage = texts::editMessage;
  QString saveChanges = texts::saveChanges;
  QString loadEarlier = texts::loadEarlier;
  QString remove = texts::remove;
  QString attachFile = texts::attachFile;
  QString sharePhoto = texts::sharePhoto;
  QString sendMessage = texts::sendMessage;
  QString loadingConversations = texts::loadingConversations;
  QString createChannel = texts::createChannel;
  QString invitationCopied = texts::invitationCopied;
  QString closeImage = texts::closeImage;
  QString copyImage = texts::copyImage;
  QString shareImage = texts::shareImage;
  QString saveImageEntry = texts::saveImageEntry;
  QString shareInHollowmere = texts::shareInHollowmere;
  QString newestMessages = texts::newestMessages;
  QString messageNotifications = texts::messageNotifications;
  QString messageNotificationsDetail = texts::messageNotificationsDetail;
};

}  // namespace hollowmere
