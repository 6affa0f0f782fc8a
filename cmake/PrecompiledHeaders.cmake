# Precompiled headers for the targets whose every source parses the same large
# headers (Qt and QCoro, Asio's awaitable and nlohmann::json, googletest). Only
# library and standard headers go in, so each source still includes what it
# uses: a build with -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON proves it.

# Gives TARGET a precompiled header of the HEADERS that follow (<name> each).
function(hollowmere_precompile target)
  target_precompile_headers(${target} PRIVATE ${ARGN})
  # A header that does not fit the target's flags is otherwise ignored without
  # a word, and every source parses everything again.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>)
endfunction()

# TARGET uses DONOR's precompiled header: same compiler flags, and no macro the
# headers test defined differently.
function(hollowmere_reuse_precompiled target donor)
  target_precompile_headers(${target} REUSE_FROM ${donor})
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>)
endfunction()

set(HOLLOWMERE_PCH_STD
  <algorithm> <chrono> <functional> <map> <memory> <optional> <set> <string> <string_view>
  <utility> <vector>)
set(HOLLOWMERE_PCH_QT_CORE
  <QtCore/QObject> <QtCore/QString> <QtCore/QStringList> <QtCore/QList> <QtCore/QHash>
  <QtCore/QPointer> <QtCore/QTimer> <QtCore/QJsonObject> <QtCore/QJsonArray>
  <QtCore/QJsonDocument> <QtCore/QJsonValue> <QtCore/QVariant> <QtCore/QDateTime> <QtCore/QDir>
  <QtCore/QFile> <QtCore/QUrl> <QtCore/QUuid> <QCoroTask>)
set(HOLLOWMERE_PCH_QT_QUICK
  <QtGui/QImage> <QtQml/QQmlEngine> <QtQml/QQmlComponent> <QtQml/qqmlregistration.h>
  <QtQuick/QQuickItem> <QtQuick/QQuickWindow>)
set(HOLLOWMERE_PCH_QT_NETWORK
  <QtNetwork/QNetworkAccessManager> <QtNetwork/QNetworkReply> <QtWebSockets/QWebSocket>)

# Every test program defined in the calling folder (also those defined after
# this call) reuses DONOR's precompiled header.
function(hollowmere_precompiled_tests donor)
  # A deferred call's arguments are read when it runs: pass the name itself.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _hollowmere_reuse_in_folder [[${donor}]])")
endfunction()

function(_hollowmere_reuse_in_folder donor)
  get_property(targets DIRECTORY PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      hollowmere_reuse_precompiled(${target} ${donor})
    endif()
  endforeach()
endfunction()
