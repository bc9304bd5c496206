// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include <VeltoSu/sshprocess.h>
#include <VeltoSu/suprocess.h>

#include <cstdio>

int main()
{
    VeltoSu::SuProcess su("root", "true");
    VeltoSu::SshProcess ssh("localhost", "nobody", "true");
    std::printf("super-user command: %s\n", qPrintable(su.superUserCommand()));
    return 0;
}
