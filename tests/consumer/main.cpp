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
