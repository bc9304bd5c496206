// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
/*
 * pty_password: a minimal password typist. Runs COMMAND on a new
 * pseudo-terminal RUNS times; whenever the output so far ends in a prompt
 * (": " after "password" or "Password"), it writes PASSWORD and a newline.
 * Prints the median, fastest and slowest wall time of one run in ms.
 *
 *   pty_password [-n RUNS] PASSWORD COMMAND [ARG...]
 *
 * The password comes from $PTY_PASSWORD when PASSWORD is "-", so that it
 * stays off command lines.
 */
#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int cmp(const void *a, const void *b)
{
	const double x = *(const double *)a, y = *(const double *)b;
	return x < y ? -1 : x > y;
}

/* Whether the last bytes of tail are a password prompt. */
static int at_prompt(const char *tail, size_t len)
{
	if (len < 2 || memcmp(tail + len - 2, ": ", 2) != 0)
		return 0;
	return strstr(tail, "assword") != NULL;
}

/* One run; returns its exit status, or -1. */
static int run_once(const char *password, char **argv)
{
	int master;
	pid_t pid = forkpty(&master, NULL, NULL, NULL);
	if (pid < 0) {
		perror("pty_password: forkpty");
		return -1;
	}
	if (pid == 0) {
		execvp(argv[0], argv);
		perror("pty_password: exec");
		_exit(127);
	}
	char tail[512] = "";
	size_t len = 0;
	for (;;) {
		struct pollfd pfd = {master, POLLIN, 0};
		if (poll(&pfd, 1, 30000) <= 0)
			break;
		char buf[4096];
		ssize_t n = read(master, buf, sizeof(buf));
		if (n <= 0)
			break; /* EIO: the terminal's last process is gone */
		for (ssize_t i = 0; i < n; i++) {
			if (buf[i] == '\n') {
				len = 0;
			} else if (len < sizeof(tail) - 1) {
				tail[len++] = buf[i];
			}
		}
		tail[len] = '\0';
		if (at_prompt(tail, len)) {
			if (write(master, password, strlen(password)) < 0 || write(master, "\n", 1) < 0)
				break;
			len = 0;
			tail[0] = '\0';
		}
	}
	close(master);
	int status;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int main(int argc, char **argv)
{
	int runs = 20, i = 1;
	if (argc > 2 && strcmp(argv[1], "-n") == 0) {
		runs = atoi(argv[2]);
		i = 3;
	}
	if (argc - i < 2 || runs < 1) {
		fprintf(stderr, "usage: pty_password [-n RUNS] PASSWORD COMMAND [ARG...]\n");
		return 2;
	}
	const char *password = strcmp(argv[i], "-") == 0 ? getenv("PTY_PASSWORD") : argv[i];
	if (!password) {
		fprintf(stderr, "pty_password: PTY_PASSWORD is not set\n");
		return 2;
	}
	double *t = calloc((size_t)runs, sizeof(double));
	if (!t)
		return 1;
	for (int r = 0; r < runs; r++) {
		const double start = now_ms();
		const int status = run_once(password, argv + i + 1);
		t[r] = now_ms() - start;
		if (status != 0) {
			fprintf(stderr, "pty_password: run %d ended with status %d\n", r + 1, status);
			return 1;
		}
	}
	qsort(t, (size_t)runs, sizeof(double), cmp);
	printf("median %.1f ms  fastest %.1f ms  slowest %.1f ms  (%d runs)\n", t[runs / 2], t[0], t[runs - 1], runs);
	free(t);
	return 0;
}
