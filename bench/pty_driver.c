// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
/*
 * The least a program must do to type a password into su, sudo, doas or
 * ssh: the yardstick of veltosu_bench.
 *
 *   pty_driver COMMAND [ARGUMENT...]   (the password: first line of stdin)
 *
 * Starts COMMAND on a new pseudo-terminal, relays everything it prints to
 * standard output, and writes the password once, when what has arrived of
 * the current line ends in ": " and the terminal's echo is off. Exits with
 * the command's status, or 125 when it cannot run or asks a second time.
 */

#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

static int echo_is_off(int fd)
{
    struct termios tio;
    return tcgetattr(fd, &tio) == 0 && !(tio.c_lflag & ECHO);
}

static void write_all(int fd, const char *buf, size_t len)
{
    while (len > 0) {
        const ssize_t n = write(fd, buf, len);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        buf += n;
        len -= (size_t)n;
    }
}

int main(int argc, char **argv)
{
    char password[1024];
    int master, status;
    pid_t pid;
    char line[4096]; /* the current line, as far as it has arrived */
    size_t line_len = 0;
    int answered = 0;

    if (argc < 2) {
        fprintf(stderr, "usage: pty_driver COMMAND [ARGUMENT...] <PASSWORD_FILE\n");
        return 125;
    }
    if (!fgets(password, sizeof(password), stdin)) {
        password[0] = '\0';
    }
    password[strcspn(password, "\n")] = '\0';
    strcat(password, "\n");

    pid = forkpty(&master, NULL, NULL, NULL);
    if (pid < 0) {
        perror("pty_driver: forkpty");
        return 125;
    }
    if (pid == 0) {
        execvp(argv[1], argv + 1);
        perror("pty_driver: exec");
        _exit(125);
    }

    for (;;) {
        char buf[4096];
        const ssize_t n = read(master, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break; /* EIO: every writer has closed the terminal */
        }
        write_all(1, buf, (size_t)n);
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                line_len = 0;
            } else if (line_len < sizeof(line)) {
                line[line_len++] = buf[i];
            }
        }
        if (line_len >= 2 && line[line_len - 2] == ':' && line[line_len - 1] == ' ') {
            if (answered) {
                fprintf(stderr, "pty_driver: asked for the password again\n");
                kill(pid, SIGKILL);
                waitpid(pid, NULL, 0);
                return 125;
            }
            /* The prompt may come a moment before echo goes off. */
            for (int ms = 0; !echo_is_off(master) && ms < 5000; ++ms) {
                poll(NULL, 0, 1);
            }
            write_all(master, password, strlen(password));
            answered = 1;
            line_len = 0;
        }
    }

    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 125;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
