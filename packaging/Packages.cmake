# Debian packages made by CPack from the install rules:
#   hollowmere-server  the server, its media worker, the systemd units, the example settings
#                      for the server, nginx and coturn; a system user `hollowmere` made on install
#   hollowmere         the desktop client with its menu entry and icon
# Build them with `cmake --build build --target package`, or into a folder of your own with
# `bash packaging/build-packages.sh build OUT`.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME hollowmere)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Hollowmere")
set(CPACK_PACKAGE_CONTACT "Hollowmere <hollowmere@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "A private workspace for two partners, on their own server")
# The systemd units name the installed binary: configured at install time, they must see
# the final prefix, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL)
if(TARGET hollowmere-server)
  list(APPEND CPACK_COMPONENTS_ALL server)
endif()
if(TARGET hollowmere)
  list(APPEND CPACK_COMPONENTS_ALL client)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME hollowmere-server)
set(CPACK_COMPONENT_SERVER_DESCRIPTION
    "Self-hosted server of a Hollowmere workspace for two people\n"
    "Chat, files, recorded calls with replays and transcripts, and projects, kept in one SQLite\n"
    "database on your own machine. Serves HTTPS and the realtime WebSocket on one port.")
# Beyond the libraries: the replays (ffmpeg), the recorder's GStreamer elements and the
# speech model of the transcripts.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS
    "adduser, ffmpeg, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice, pocketsphinx-en-us")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "coturn, nginx")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME hollowmere)
set(CPACK_COMPONENT_CLIENT_DESCRIPTION
    "Desktop client of a Hollowmere workspace for two people\n"
    "Sign in to your own Hollowmere server: channels side by side, files, calls with their\n"
    "replays and transcripts, and projects.")
# Beyond the libraries: the Qt Quick modules and platform plugins the views load at run
# time, the font, and the GStreamer elements of calls and replays.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS
    "qml6-module-qtqml, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-window, qml6-module-qtquick-templates, qml6-module-qtquick-dialogs, qml6-module-qtqml-workerscript, qt6-qpa-plugins, libqt6svg6, fonts-dejavu-core, gstreamer1.0-plugins-base, gstreamer1.0-plugins-good, gstreamer1.0-plugins-bad, gstreamer1.0-nice, gstreamer1.0-libav, gstreamer1.0-x, gstreamer1.0-pulseaudio | gstreamer1.0-alsa, glib-networking")

include(CPack)

if(HOLLOWMERE_BUILD_TESTS AND TARGET hollowmere AND TARGET hollowmere-server)
  # Installs the client's package and starts it: root only (skipped otherwise). Holds the
  # dpkg lock against other tests that install packages.
  add_test(NAME packaging.client_package
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tests/client-package.sh ${CMAKE_BINARY_DIR}
                   $<TARGET_FILE:hollowmere-server> ${PROJECT_VERSION})
  set_tests_properties(packaging.client_package PROPERTIES
    TIMEOUT 1200 SKIP_RETURN_CODE 77 RESOURCE_LOCK dpkg LABELS packaging)
endif()

if(HOLLOWMERE_BUILD_TESTS AND TARGET hollowmere-server AND TARGET hollowmere-media-worker)
  # Writes the database an older server left (its first migrations and their data).
  add_executable(hollowmere-older-workspace ${CMAKE_CURRENT_LIST_DIR}/tests/older_workspace.cpp)
  target_link_libraries(hollowmere-older-workspace PRIVATE hollowmere_server_core)
  # Installs an older server package over a workspace at an older schema, then the newer
  # package over it: root only (skipped otherwise). Holds the dpkg lock like the others.
  add_test(NAME packaging.server_upgrade
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/tests/server-upgrade.sh ${CMAKE_BINARY_DIR}
                   $<TARGET_FILE:hollowmere-older-workspace> ${PROJECT_VERSION})
  set_tests_properties(packaging.server_upgrade PROPERTIES
    TIMEOUT 900 SKIP_RETURN_CODE 77 RESOURCE_LOCK dpkg LABELS packaging)
endif()
