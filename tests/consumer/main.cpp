// SPDX-License-Identifier: LGPL-2.1-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
#include <VeltoSu/sshprocess.h>
#include <VeltoSu/suprocess.h>
#include <VeltoSu/veltosuclient.h>

#include <cstdio>

// Builds one object of each VeltoSu class it includes, calls a few of their methods and prints two
// results, so building it exercises the headers and the library together.
int main()
{
    VeltoSu::SuProcess su("root", "true");
    VeltoSu::SshProcess ssh("localhost", "nobody", "true");
    VeltoSu::VeltosuClient client;
    client.setReplyTimeout(1000);
    std::printf("super-user command: %s\n", qPrintable(su.superUserCommand()));
    std::printf("quoted: %s\n", VeltoSu::VeltosuClient::escape("a\"b").constData());
    return 0;
}
