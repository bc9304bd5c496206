# SPDX-License-Identifier: LGPL-2.1-or-later
# SPDX-FileCopyrightText: 2026 The VeltoSu developers
#
# Debian packages, made by CPack's DEB generator from the same install rules
# as `cmake --install` (see tools/build-deb.sh):
#   libveltosu1     the library, the stub and the daemon   (component Runtime)
#   libveltosu-dev  headers, CMake package, pkg-config, API documentation
#                                                          (component Development)
#   veltosu         the command-line front-end             (component Cli)

option(VELTOSU_DEBIAN_PACKAGE "Install the licence as each Debian package's copyright file" OFF)

set(VELTOSU_DEB_RUNTIME libveltosu${PROJECT_VERSION_MAJOR})
if(VELTOSU_DEBIAN_PACKAGE)
    foreach(component_package "Runtime;${VELTOSU_DEB_RUNTIME}" "Development;libveltosu-dev" "Cli;veltosu")
        list(GET component_package 0 component)
        list(GET component_package 1 package)
        install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian-copyright
                DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} RENAME copyright
                COMPONENT ${component})
    endforeach()
else()
    install(FILES LICENSE LICENSES/LGPL-2.1-or-later.txt LICENSES/GPL-2.0-or-later.txt
            DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)
endif()

set(VELTOSU_PACKAGE_MAINTAINER "The VeltoSu developers <veltosu@localhost>"
    CACHE STRING "Maintainer named in the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veltosu)
set(CPACK_PACKAGE_VENDOR "The VeltoSu developers")
set(CPACK_PACKAGE_CONTACT "${VELTOSU_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_COMPONENTS_ALL Runtime Development Cli)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "")
# Library dependencies from dpkg-shlibdeps, which finds our own library in
# the package staging area; a shlibs file and the ldconfig trigger for
# libveltosu1.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    "${CMAKE_BINARY_DIR}/_CPack_Packages/Linux/DEB/${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-Linux/Runtime/${CMAKE_INSTALL_FULL_LIBDIR}"
    "${CMAKE_BINARY_DIR}/src")

set(version_release "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${VELTOSU_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
# su is always there; the stub hands the display's credentials on with xauth.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "xauth")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "sudo | doas, openssh-client")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "run a command as another user through su, sudo, doas or ssh
 VeltoSu lets a desktop program run a command as another user without
 running as that user itself: locally through su, sudo or doas, or on
 another host through ssh. It answers the password prompt on a
 pseudo-terminal and hands the command to a small stub program.
 .
 This package holds the shared library, the stub program and the
 per-user credential daemon veltosud.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libveltosu-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${VELTOSU_DEB_RUNTIME} (= ${version_release}), qtbase5-dev")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "run a command as another user - development files
 VeltoSu lets a desktop program run a command as another user through su,
 sudo, doas or ssh.
 .
 This package holds the headers, the CMake package (find_package(VeltoSu)),
 the pkg-config file and the API documentation.")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME veltosu)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "${VELTOSU_DEB_RUNTIME} (= ${version_release})")
set(CPACK_COMPONENT_CLI_DESCRIPTION "run a command as another user - command-line front-end
 VeltoSu lets a program run a command as another user through su, sudo,
 doas or ssh.
 .
 This package holds the command-line program veltosu.")

include(CPack)
