// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
/* Writes COUNT bytes of text lines to standard output as fast as it can. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define LINE_LEN 64 /* divides sizeof(buf), so the stream is whole lines */

static char buf[65536];

int main(int argc, char **argv)
{
	char *end;
	long long left;
	size_t off = 0;

	if (argc != 2 || (left = strtoll(argv[1], &end, 10)) < 0 || *end != '\0') {
		fprintf(stderr, "usage: pty_writer COUNT\n");
		return 2;
	}
	for (size_t i = 0; i < sizeof(buf); i++)
		buf[i] = (i % LINE_LEN == LINE_LEN - 1) ? '\n' : 'a' + i % 26;

	while (left > 0) {
		size_t n = sizeof(buf) - off;
		if ((long long)n > left)
			n = left;
		ssize_t w = write(1, buf + off, n);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			perror("pty_writer: write");
			return 1;
		}
		left -= w;
		off = (off + w) % sizeof(buf);
	}
	return 0;
}
