// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include "installdirs_p.h"

#include <QDir>
#include <QFileInfo>

#include <dlfcn.h>
#include <unistd.h>

// Set by the build for each target that carries this file:
//   VELTOSU_RELATIVE_LIBEXEC_DIR  the internal programs' directory relative to
//                                 the installed binary that holds this code,
//                                 or "" when it was configured as absolute
//   VELTOSU_FULL_LIBEXEC_DIR      the same directory under the configured prefix
//   VELTOSU_BUILD_DIR             the top of the build tree
//   VELTOSU_BUILD_STUB_PATH, VELTOSU_BUILD_DAEMON_PATH  the programs there
//   VELTOSU_INSTALLDIRS_IN_PROGRAM  defined when linked into an executable

namespace VeltoSu {

namespace {

// The canonical directory of the binary (library or program) holding this code.
QString ownDirectory()
{
#ifdef VELTOSU_INSTALLDIRS_IN_PROGRAM
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
#else
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&internalProgramPath), &info) == 0 || !info.dli_fname
        || !*info.dli_fname) {
        return QString();
    }
    return QFileInfo(QFile::decodeName(info.dli_fname)).canonicalPath();
#endif
}

bool isExecutable(const QByteArray &path)
{
    return ::access(path.constData(), X_OK) == 0;
}

} // namespace

QByteArray internalProgramPath(InternalProgram program)
{
    const bool stub = program == InternalProgram::Stub;
    const QByteArray name = stub ? "veltosu_stub" : "veltosud";
    const QString dir = ownDirectory();

    if (!dir.isEmpty() && *VELTOSU_RELATIVE_LIBEXEC_DIR) {
        const QByteArray installed = QFile::encodeName(
            QDir::cleanPath(dir + QLatin1String("/" VELTOSU_RELATIVE_LIBEXEC_DIR "/") + QLatin1String(name)));
        if (isExecutable(installed)) {
            return installed;
        }
    }
    // Running from the build tree: its own programs, not an installed copy.
    const QString buildDir = QFileInfo(QStringLiteral(VELTOSU_BUILD_DIR)).canonicalFilePath();
    if (!dir.isEmpty() && !buildDir.isEmpty()
        && (dir == buildDir || dir.startsWith(buildDir + QLatin1Char('/')))) {
        return stub ? QByteArray(VELTOSU_BUILD_STUB_PATH) : QByteArray(VELTOSU_BUILD_DAEMON_PATH);
    }
    return QByteArray(VELTOSU_FULL_LIBEXEC_DIR "/") + name;
}

} // namespace VeltoSu
