// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
/*
 * A super-user command or ssh played from a script, for the prompt
 * recognition fuzz target. It runs on the terminal that the library made
 * and checks, from the peer's side, that the library answers as it should.
 *
 * usage: fakepeer PASSWORD MS SCRIPT [ECHOED]
 *
 * SCRIPT is hexadecimal (it may hold any byte); decoded, it is lines:
 *   w TEXT   write TEXT in one write(); \n \r \t \\ and \xHH are escapes
 *   -        echo off          +   echo on
 *   p N      pause N ms (0 to 3)
 *   r        read the password line, as a peer waiting at its prompt
 *            (for up to MS milliseconds, ten times as long with echo on)
 *   x N      exit with status N (0 to 99)
 * Other lines are ignored. After the last step the peer exits with 0.
 *
 * The library writes nothing but answers before the stub's greeting, so
 * any byte that the peer receives is an answer. For each answer it reads,
 * the peer must have shown a prompt (an unfinished line that is not just
 * password feedback) since the answer before; the answer is the password where echo was off,
 * ECHOED where echo stayed on at a prompt in the peers' shape (one colon,
 * then a space), and "yes" or "no" after ssh's question about a host key.
 * A line that arrives otherwise is a finding: the peer says what it found
 * on its terminal and exits with 125. As bytes reach the peer with
 * a delay, each condition counts when it held at any moment since the last
 * answer, and the peer looks at what has come only at its read steps and
 * once at its end.
 */
#define _GNU_SOURCE /* memmem */
#include <ctype.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define FINDING 125
#define MAXSTEPS 64
#define MAXREADS 4

static const char *password;
static const char *echoed; /* the answer to a question read with echo on */
static int readms;
/*
 * Writes that left a prompt on the line since the last answer. Several
 * answers may arrive between two reads, one for each of several prompts.
 */
static int prompted;
static int lastkind; /* what the last prompt shown was */
#define PLAIN 0
#define SURESHAPE 1 /* one colon, then a space at its end */
#define HOSTKEY 2 /* ssh's question about a new host key */
static int echooff; /* echo was off at some moment since the last answer */
static char shown[512]; /* the terminal's current line as it looks */
static size_t shownlen;

static void
found(const char *what)
{
	char msg[256];
	int n;

	n = snprintf(msg, sizeof(msg), "\nfakepeer: %s\n", what);
	if (n > 0)
		(void)!write(2, msg, (size_t)n);
	_exit(FINDING);
}

static void
setecho(int on)
{
	struct termios tio;

	if (tcgetattr(0, &tio) < 0)
		exit(3);
	if (on)
		tio.c_lflag |= ECHO;
	else
		tio.c_lflag &= ~ECHO;
	if (tcsetattr(0, TCSANOW, &tio) < 0)
		exit(3);
	if (!on)
		echooff = 1;
}

static int
echoison(void)
{
	struct termios tio;

	return tcgetattr(0, &tio) == 0 && (tio.c_lflag & ECHO);
}

/* What kind of prompt the line as shown is. */
static int
kindofprompt(void)
{
	static const char question[] = "(yes/no/[fingerprint])? ";
	static const char words[] = "continue connecting";
	size_t qlen = sizeof(question) - 1, i, colons = 0;

	if (shownlen >= qlen && memcmp(shown + shownlen - qlen, question, qlen) == 0 &&
	    memmem(shown, shownlen, words, sizeof(words) - 1) != NULL)
		return HOSTKEY;
	for (i = 0; i < shownlen; i++)
		colons += shown[i] == ':';
	if (colons == 1 && shownlen >= 2 && shown[shownlen - 2] == ':' && shown[shownlen - 1] == ' ')
		return SURESHAPE;
	return PLAIN;
}

/* Whether the line as shown could be taken for a prompt: not blank, not feedback. */
static int
looksprompt(void)
{
	size_t b = 0, e = shownlen;

	while (b < e && isspace((unsigned char)shown[b]))
		b++;
	while (e > b && isspace((unsigned char)shown[e - 1]))
		e--;
	for (; b < e; b++)
		if (shown[b] != '*' && shown[b] != '\b' && shown[b] != ' ')
			return 1;
	return 0;
}

static void
say(const char *buf, size_t len)
{
	size_t i;

	if (len == 0)
		return;
	if (write(1, buf, len) != (ssize_t)len)
		exit(3);
	for (i = 0; i < len; i++) {
		if (buf[i] == '\n' || buf[i] == '\r')
			shownlen = 0;
		else if (shownlen < sizeof(shown))
			shown[shownlen++] = buf[i];
	}
	/* A single write reaches the library whole: only its end is seen. */
	if (shownlen > 0 && looksprompt()) {
		prompted++;
		lastkind = kindofprompt();
	}
}

static int
isline(const char *line, size_t len, const char *text)
{
	size_t tlen = strlen(text);

	return len == tlen + 1 && memcmp(line, text, tlen) == 0 && line[tlen] == '\n';
}

/* Takes one answer line that has come; checks it and starts afresh. */
static void
answer(const char *line, size_t len)
{
	if (!prompted)
		found("an answer came before any prompt");
	if (lastkind == HOSTKEY) {
		if (!isline(line, len, "yes") && !isline(line, len, "no"))
			found("a host key's question answered with neither yes nor no");
	} else if (isline(line, len, password)) {
		if (!echooff)
			found("an answer came while echo was on");
	} else if (isline(line, len, echoed)) {
		if (lastkind != SURESHAPE)
			found("an answer for echo on came at a line not in a prompt's shape");
	} else
		found("an answer that is not the password");
	/* Its newline, echoed, starts a new line on the terminal. */
	if (echoison())
		shownlen = 0;
	prompted--;
	echooff = !echoison();
}

/* Reads one line (the terminal is in line mode), waiting up to ms. */
static void
readline(int ms)
{
	struct pollfd pfd = { 0, POLLIN, 0 };
	char buf[1024];
	ssize_t n;

	if (poll(&pfd, 1, echoison() ? 10 * ms : ms) <= 0)
		return;
	n = read(0, buf, sizeof(buf));
	if (n > 0)
		answer(buf, (size_t)n);
}

/* At the end: everything that has come by now, line mode or not. */
static void
drain(void)
{
	struct termios tio;
	char buf[1024];
	ssize_t n;
	size_t have = 0, i;
	static char all[4096];

	if (tcgetattr(0, &tio) < 0)
		return;
	tio.c_lflag &= ~ICANON;
	tio.c_cc[VMIN] = 0;
	tio.c_cc[VTIME] = 0;
	if (tcsetattr(0, TCSANOW, &tio) < 0)
		return;
	while ((n = read(0, buf, sizeof(buf))) > 0 && have + (size_t)n <= sizeof(all)) {
		memcpy(all + have, buf, (size_t)n);
		have += (size_t)n;
	}
	while (have > 0) {
		for (i = 0; i < have && all[i] != '\n'; i++)
			;
		if (i == have) /* half a line, still on its way */
			return;
		answer(all, i + 1);
		memmove(all, all + i + 1, have - i - 1);
		have -= i + 1;
	}
}

static int
hexval(int c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/* Decodes the escapes of a w step's text in place; returns its length. */
static size_t
unescape(char *s, size_t len)
{
	size_t i, o = 0;

	for (i = 0; i < len; i++) {
		if (s[i] != '\\' || i + 1 == len) {
			s[o++] = s[i];
			continue;
		}
		switch (s[++i]) {
		case 'n':
			s[o++] = '\n';
			break;
		case 'r':
			s[o++] = '\r';
			break;
		case 't':
			s[o++] = '\t';
			break;
		case 'x':
			if (i + 2 < len && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
				s[o++] = (char)(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
				i += 2;
			} else
				s[o++] = 'x';
			break;
		default:
			s[o++] = s[i];
		}
	}
	return o;
}

static void
pause_ms(int ms)
{
	struct timespec ts = { 0, ms * 1000L * 1000L };

	nanosleep(&ts, NULL);
}

int
main(int argc, char *argv[])
{
	static char script[4096];
	size_t len = 0, i, end;
	int steps = 0, reads = 0;
	const char *hex;

	if (argc != 4 && argc != 5)
		return 2;
	password = argv[1];
	echoed = argc == 5 ? argv[4] : "";
	readms = atoi(argv[2]);
	for (hex = argv[3]; hex[0] && hex[1] && len < sizeof(script) - 1; hex += 2)
		script[len++] = (char)(hexval(hex[0]) * 16 + hexval(hex[1]));
	echooff = !echoison();

	for (i = 0; i < len && steps < MAXSTEPS; i = end + 1, steps++) {
		char *line = script + i;
		size_t n;

		for (end = i; end < len && script[end] != '\n'; end++)
			;
		n = end - i;
		if (n == 0)
			continue;
		switch (line[0]) {
		case 'w':
			if (n > 1 && line[1] == ' ')
				say(line + 2, unescape(line + 2, n - 2));
			break;
		case '-':
			setecho(0);
			break;
		case '+':
			setecho(1);
			break;
		case 'p':
			pause_ms(n > 2 ? atoi(line + 2) % 4 : 1);
			break;
		case 'r':
			if (reads++ < MAXREADS)
				readline(readms);
			break;
		case 'x':
			drain();
			return n > 2 ? (int)((unsigned)atoi(line + 2) % 100) : 0;
		}
	}
	drain();
	return 0;
}
