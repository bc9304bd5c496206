// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
/*
 * A super-user command (or, under the name "ssh", an ssh) that asks for a
 * password and then speaks the stub's side of the line protocol itself, and
 * that dies where FAULT says:
 *
 *   FAULT=STEP:WAY
 *     STEP  before    before the prompt
 *           prompt    at the prompt, before echo goes off
 *           password  after reading the password
 *           greeting  after the stub's greeting
 *           REQUEST   after sending that request (display, ..., environment)
 *           end       after "end", where the command would run
 *     WAY   exit      exit 1
 *           kill      SIGKILL to itself
 *           close     close the terminal and linger (long during the
 *                     conversation, a moment after "end"), then exit 1
 *   FAULT_PIDFILE  file to write our process id to
 *
 * Without a fault it gets to the end and exits 0, as a command that
 * succeeded.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static const char *step = "";
static const char *way = "";

static void
pause_ms(long ms)
{
	struct timespec ts = { ms / 1000, (ms % 1000) * 1000000L };

	while (nanosleep(&ts, &ts) != 0)
		;
}

static void
at(const char *here)
{
	if (strcmp(step, here) != 0)
		return;
	if (strcmp(way, "kill") == 0)
		kill(getpid(), SIGKILL);
	if (strcmp(way, "close") == 0) {
		close(0);
		close(1);
		close(2);
		pause_ms(strcmp(here, "end") == 0 ? 200 : 10000);
	}
	_exit(1);
}

static void
say(const char *s)
{
	size_t len = strlen(s);

	while (len > 0) {
		ssize_t n = write(1, s, len);
		if (n <= 0)
			_exit(2);
		s += n;
		len -= (size_t)n;
	}
}

/* Reads one line; returns its length, without the newline. */
static size_t
get_line(char *buf, size_t size)
{
	size_t len = 0;
	char c;

	for (;;) {
		ssize_t n = read(0, &c, 1);
		if (n <= 0)
			_exit(2);
		if (c == '\n')
			break;
		if (len + 1 < size)
			buf[len++] = c;
	}
	buf[len] = '\0';
	return len;
}

int
main(int argc, char **argv)
{
	static const char *const requests[] = { "display", "display_auth",
	    "command", "path", "xwindows_only", "user", "priority",
	    "scheduler", "app_startup_id", NULL };
	const char *name = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
	const char *fault = getenv("FAULT");
	const char *pidfile = getenv("FAULT_PIDFILE");
	char spec[64], line[4096];
	struct termios tio;
	size_t i;

	(void)argc;
	if (fault && strlen(fault) < sizeof(spec) && strchr(fault, ':')) {
		strcpy(spec, fault);
		*strchr(spec, ':') = '\0';
		step = spec;
		way = spec + strlen(spec) + 1;
	}
	if (pidfile) {
		FILE *f = fopen(pidfile, "w");
		if (f) {
			fprintf(f, "%ld\n", (long)getpid());
			fclose(f);
		}
	}

	at("before");
	say(strcmp(name, "ssh") == 0 ? "alice@127.0.0.1's password: " : "Password: ");
	at("prompt");
	if (tcgetattr(0, &tio) == 0) {
		tio.c_lflag &= ~(tcflag_t)ECHO;
		tcsetattr(0, TCSANOW, &tio);
	}
	get_line(line, sizeof(line));
	explicit_bzero(line, sizeof(line));
	if (tcgetattr(0, &tio) == 0) {
		tio.c_lflag |= ECHO;
		tcsetattr(0, TCSANOW, &tio);
	}
	say("\n");
	at("password");

	say("veltosu_stub\n");
	at("greeting");
	get_line(line, sizeof(line));
	/* "ok", and the optional requests the library offers. */
	if (strncmp(line, "ok", 2) != 0 || (line[2] != '\0' && line[2] != ' '))
		return 0;
	for (i = 0; requests[i]; i++) {
		say(requests[i]);
		say("\n");
		at(requests[i]);
		get_line(line, sizeof(line));
	}
	say("environment\n");
	at("environment");
	while (get_line(line, sizeof(line)) > 0)
		;
	say("end\n");
	at("end");
	return 0;
}
