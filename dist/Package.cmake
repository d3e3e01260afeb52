# The Debian package (cpack -G DEB): the files of the installation under /usr,
# its dependencies read from the binaries by dpkg-shlibdeps, the version of the
# project. Its maintainer scripts are the collector's: its user
# (systemd-sysusers) and systemd's view of its unit.
set(TELVARO_MAINTAINER "Telvaro developers <telvaro@example.com>"
    CACHE STRING "The Maintainer of the Debian package")
set(TELVARO_DEB_VERSION ${PROJECT_VERSION}-1)

# Debian's documentation of a package: the copyright and a compressed
# changelog (gzip -n, so the package does not change with the build time).
execute_process(COMMAND date -u -R -d ${TELVARO_RELEASE_DATE}
                OUTPUT_VARIABLE TELVARO_CHANGELOG_DATE OUTPUT_STRIP_TRAILING_WHITESPACE)
configure_file(${CMAKE_SOURCE_DIR}/dist/changelog.Debian.in ${CMAKE_BINARY_DIR}/dist/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9 -n -f -k ${CMAKE_BINARY_DIR}/dist/changelog.Debian
                COMMAND_ERROR_IS_FATAL ANY)
install(FILES ${CMAKE_SOURCE_DIR}/dist/copyright ${CMAKE_BINARY_DIR}/dist/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/telvaro)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME telvaro)
set(CPACK_PACKAGE_VENDOR Telvaro)
set(CPACK_PACKAGE_CONTACT ${TELVARO_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "operator's client of a distributed measuring system")
# CPack puts the summary first and each line of this after a blank.
set(CPACK_PACKAGE_DESCRIPTION "Telvaro reaches the MASTER module of a measuring system of up to 32 modules
on an RS-485 bus over TCP: it finds the modules, shows the live values of
every channel, downloads the stored measurement records, edits and sends
channel settings, switches relays and sets the system clock. Its window and
texts are Polish.

The package holds telvaro-collect, the collector without a window that polls
many MASTERs as a systemd service (telvaro-collect.service), and telvaro-sim,
a MASTER simulator, too.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The record archive opens its databases through Qt's drivers, which are
# plugins: no binary links them, so dpkg-shlibdeps cannot find them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6sql6-sqlite")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libqt6sql6-psql")
# The collector's maintainer scripts make its user with systemd-sysusers.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd")
# The settings file in /etc is installed by the prefix itself (dist/), so the
# package is staged through DESTDIR with the prefix /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
configure_file(${CMAKE_SOURCE_DIR}/dist/telvaro-collect.postinst ${CMAKE_BINARY_DIR}/dist/deb/postinst COPYONLY)
configure_file(${CMAKE_SOURCE_DIR}/dist/telvaro-collect.prerm ${CMAKE_BINARY_DIR}/dist/deb/prerm COPYONLY)
configure_file(${CMAKE_SOURCE_DIR}/dist/telvaro-collect.postrm ${CMAKE_BINARY_DIR}/dist/deb/postrm COPYONLY)
file(WRITE ${CMAKE_BINARY_DIR}/dist/deb/conffiles "/etc/telvaro/collect.ini\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_BINARY_DIR}/dist/deb/postinst ${CMAKE_BINARY_DIR}/dist/deb/prerm
    ${CMAKE_BINARY_DIR}/dist/deb/postrm ${CMAKE_BINARY_DIR}/dist/deb/conffiles)
include(CPack)
