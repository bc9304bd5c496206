// SPDX-License-Identifier: GPL-2.0-or-later
// SPDX-FileCopyrightText: 2026 The VeltoSu developers
/*
 * veltosu_stub: runs on the far side of the identity switch.
 *
 * Asks the library for its parameters, one request line each on standard
 * output and one answer line each on standard input, takes the command's
 * standard input, output and error over a private channel where the
 * library offers one, then sets up environment, nice value, identity, X authority and the Wayland
 * connection, runs the command through /bin/sh in a new session and exits
 * with its status. Should the library go away meanwhile, the command's
 * process group goes with it.
 *
 * A kept stub (the optional request "keep", answered "yes" only for a
 * local run whose command has all three descriptors over the channel)
 * does not exit when the command has ended: it says "status N" on its
 * standard output (N as a shell gives it, 128 + the signal for a signal
 * death) and waits. The answer "ok" starts the next command, whose own
 * requests ("command", "path", "app_startup_id", "channel", a fresh
 * channel each time, and "environment") it asks again before "end"; the
 * rest is the session's and is not asked again. "stop", our terminal
 * going away, SIGHUP or SIGTERM end it. Each command gets its environment
 * in its own process, so that none sees what an earlier one was given.
 *
 * Written against libc alone: it must start wherever su, sudo, doas or ssh
 * put it, with nothing else to load.
 *
 * Built with VELTOSU_STUB_PARSE_ONLY, only the conversation is compiled
 * (talk() and what it needs), for the fuzz targets: nothing is run then.
 */

#include <sys/types.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

struct param_struct {
	const char *name;
	char *value;
	int optional;	/* asked only when the library's greeting offers it */
};

/*
 * Asked in this order; the index names below follow it. A library that
 * knows an optional request names it after "ok" in its answer to the
 * greeting; one that does not (an older one) is not asked it, and its
 * value is "no".
 */
static struct param_struct params[] = {
	{ "veltosu_stub", NULL, 0 },
	{ "display", NULL, 0 },
	{ "display_auth", NULL, 0 },
	{ "command", NULL, 0 },
	{ "path", NULL, 0 },
	{ "xwindows_only", NULL, 0 },
	{ "user", NULL, 0 },
	{ "priority", NULL, 0 },
	{ "scheduler", NULL, 0 },
	{ "app_startup_id", NULL, 0 },
	{ "wayland_socket", NULL, 1 },
	{ "channel", NULL, 1 },
	{ "keep", NULL, 1 },
};

enum {
	P_GREETING, P_DISPLAY, P_DISPLAY_AUTH, P_COMMAND, P_PATH,
	P_XWINDOWS_ONLY, P_USER, P_PRIORITY, P_SCHEDULER, P_APP_STARTUP_ID,
	P_WAYLAND_SOCKET, P_CHANNEL, P_KEEP, NPARAMS
};

/*
 * What a kept stub asks again for each later command; the rest (display,
 * user, priority, scheduler and the X authority) is the session's.
 */
static const int perrun[] = { P_COMMAND, P_PATH, P_APP_STARTUP_ID, P_CHANNEL };
static_assert(sizeof(params) / sizeof(params[0]) == NPARAMS, "one name per request");

/*
 * A line takes at most READSIZE - 1 bytes, so an answer holds at most 8190
 * bytes before its newline. A longer line is refused, never split into
 * several answers; so is a line with a NUL byte.
 */
#define READSIZE 8192

/*
 * The answers are read with read(2) into this buffer, never through stdio,
 * whose buffer would keep them all (the X cookie among them) until exit.
 * It is wiped when the conversation is over.
 */
static char inbuf[READSIZE];
static size_t inlen;

/* The environment list, in the order received; later entries win. */
struct envent {
	struct envent *next;
	char *entry;
};
static struct envent *envlist;
/* Entries that began with a NUL byte: nothing to put, said after "end". */
static size_t envskipped;

/* The terminal as we found it, put back when the conversation is over. */
static struct termios savedtty;
static int ttysaved;
/*
 * Whether the library asked for the terminal's echo back (an entry
 * "VELTOSU_ECHO=1" of the environment list, which the command never sees):
 * it has keys typed at a terminal for the command. Without it echo stays
 * off, and the library sets it on its own terminal; a terminal that the
 * peer runs us on (sudo's) only we can set.
 */
static int echowanted;
#define ECHO_ENTRY "VELTOSU_ECHO=1"

/*
 * Nothing is freed before exit: putenv() keeps the strings it is given.
 * Every block is chained here, so that what an overwritten or removed
 * variable held stays reachable, and leak checkers see nothing lost.
 */
struct keep {
	struct keep *next;
	size_t size;
};
static struct keep *kept;

static void *
keepalloc(size_t size)
{
	struct keep *k;

	if (size > SIZE_MAX - sizeof(*k)) {
		errno = ENOMEM;
		return NULL;
	}
	if ((k = (struct keep *)malloc(sizeof(*k) + size)) == NULL)
		return NULL;
	k->next = kept;
	k->size = size;
	kept = k;
	return k + 1;
}

static void *
xmalloc(size_t size)
{
	void *p;

	if ((p = keepalloc(size)) == NULL) {
		perror("veltosu_stub: malloc()");
		exit(1);
	}
	return p;
}

/* A copy of src without one trailing newline. */
static char *
xstrdup(const char *src)
{
	size_t len = strlen(src);
	char *s = (char *)xmalloc(len + 1);

	memcpy(s, src, len + 1);
	if (len > 0 && s[len - 1] == '\n')
		s[len - 1] = '\0';
	return s;
}

/*
 * Undoes the library's escaping in place: "\/" gives a backslash, a
 * backslash and any other byte X gives X - 0x40. A lone backslash at the
 * very end is dropped. Returns the length of the result, which may hold
 * NUL bytes of its own ("\@").
 */
static size_t
dequote(char *s)
{
	char *in = s, *out = s;

	while (*in != '\0') {
		if (*in != '\\') {
			*out++ = *in++;
			continue;
		}
		if (*++in == '\0')
			break;
		if (*in == '/')
			*out++ = '\\';
		else
			*out++ = (char)(((unsigned char)*in - 0x40) & 0xff);
		in++;
	}
	*out = '\0';
	return (size_t)(out - s);
}

static void
request(FILE *out, const char *name)
{
	fprintf(out, "%s\n", name);
	fflush(out);
}

/*
 * Gives the terminal back with its line mode, echo still off unless the
 * library asked for it, and then tells the library that we have all we
 * need. In that order: the library reads the terminal's mode as soon as it
 * reads "end", and sends the end of the command's input by it.
 */
static void
endtalk(FILE *out)
{
	struct termios tio;

	explicit_bzero(inbuf, sizeof(inbuf));
	inlen = 0;
	if (ttysaved) {
		tio = savedtty;
		if (!echowanted)
			tio.c_lflag &= ~ECHO;
		(void)tcsetattr(STDIN_FILENO, TCSANOW, &tio);
	}
	request(out, "end");
}

/*
 * Reads one line, its newline included, into buf (READSIZE bytes): at most
 * READSIZE - 1 bytes, fewer when the input ends first. Returns its length,
 * 0 at the end of the input, or -1 when read() failed.
 */
static ssize_t
readline(int in, char *buf)
{
	char *nl = NULL;
	size_t len;
	ssize_t n;

	while ((nl = (char *)memchr(inbuf, '\n', inlen)) == NULL &&
	    inlen < READSIZE - 1) {
		n = read(in, inbuf + inlen, READSIZE - 1 - inlen);
		if (n == -1 && errno == EINTR)
			continue;
		if (n == -1)
			return -1;
		if (n == 0)
			break;
		inlen += (size_t)n;
	}
	len = nl != NULL ? (size_t)(nl - inbuf) + 1 : inlen;
	memcpy(buf, inbuf, len);
	buf[len] = '\0';
	memmove(inbuf, inbuf + len, inlen - len);
	explicit_bzero(inbuf + inlen - len, len);
	inlen -= len;
	return (ssize_t)len;
}

/*
 * Reads one answer line into buf. When it can't, the conversation ends
 * here: says "end" and why, and returns -1.
 */
static int
readanswer(int in, FILE *out, char *buf)
{
	ssize_t len;

	if ((len = readline(in, buf)) <= 0) {
		endtalk(out);
		if (len == 0)
			fprintf(stderr, "veltosu_stub: read(): end of input\n");
		else
			perror("veltosu_stub: read()");
		return -1;
	}
	if (memchr(buf, '\0', (size_t)len) != NULL) {
		endtalk(out);
		fprintf(stderr, "veltosu_stub: input line holds a NUL byte\n");
		return -1;
	}
	/* A line that the input's end cut short still counts. */
	if (buf[len - 1] != '\n' && len == READSIZE - 1) {
		endtalk(out);
		fprintf(stderr, "veltosu_stub: input line longer than %d bytes\n",
		    READSIZE - 2);
		return -1;
	}
	return 0;
}

/* Whether the words of the library's greeting answer include name. */
static int
offered(const char *answer, const char *name)
{
	size_t len = strlen(name);
	const char *p;

	for (p = answer; (p = strstr(p, name)) != NULL; p += len)
		if ((p == answer || p[-1] == ' ') &&
		    (p[len] == '\0' || p[len] == ' '))
			return 1;
	return 0;
}

/*
 * Asks every parameter that has no value yet, in one go, then the
 * environment list, which an empty line ends, and says "end". Returns 0
 * when all is there and -1 when it failed (said why).
 */
static int
askmissing(int in, FILE *out)
{
	char buf[READSIZE + 1];
	struct envent **tail = &envlist, *e;
	char *entry;
	size_t i, len;

	/*
	 * Asked in one go and answered in order: through a peer that relays
	 * the terminal (sudo, ssh) every request that waits for its answer
	 * costs a round trip of wake-ups.
	 */
	len = 0;
	for (i = P_GREETING + 1; i < NPARAMS; i++)
		if (params[i].value == NULL)
			len += (size_t)snprintf(buf + len, sizeof(buf) - len,
			    "%s\n", params[i].name);
	len += (size_t)snprintf(buf + len, sizeof(buf) - len, "environment\n");
	/* One write: a terminal's line buffering would make one per line. */
	fwrite(buf, 1, len, out);
	fflush(out);
	for (i = P_GREETING + 1; i < NPARAMS; i++) {
		if (params[i].value != NULL)
			continue;
		if (readanswer(in, out, buf) == -1)
			return -1;
		params[i].value = xstrdup(buf);
	}

	envlist = NULL;
	envskipped = 0;
	echowanted = 0;
	for (;;) {
		if (readanswer(in, out, buf) == -1) {
			explicit_bzero(buf, sizeof(buf));
			return -1;
		}
		entry = xstrdup(buf);
		if (entry[0] == '\0')
			break;
		/* An entry beginning with "\@" is no entry; the rest still come. */
		if (dequote(entry) == 0)
			continue;
		if (entry[0] == '\0') {
			envskipped++;
			continue;
		}
		if (strcmp(entry, ECHO_ENTRY) == 0) {
			echowanted = 1;
			continue;
		}
		e = (struct envent *)xmalloc(sizeof(*e));
		e->entry = entry;
		e->next = NULL;
		*tail = e;
		tail = &e->next;
	}
	endtalk(out);
	explicit_bzero(buf, sizeof(buf));
	return 0;
}

/*
 * The conversation: asks every parameter, then the environment list, and
 * says "end". Returns 0 when all is there, 1 when the library said "stop",
 * and -1 when it failed (said why).
 */
static int
talk(int in, FILE *out)
{
	char buf[READSIZE + 1];
	size_t i;

	request(out, params[P_GREETING].name);
	if (readanswer(in, out, buf) == -1)
		return -1;
	params[P_GREETING].value = xstrdup(buf);
	if (strcmp(params[P_GREETING].value, "stop") == 0) {
		endtalk(out);
		return 1;
	}
	for (i = P_GREETING + 1; i < NPARAMS; i++)
		if (params[i].optional &&
		    !offered(params[P_GREETING].value, params[i].name))
			params[i].value = xstrdup("no");
	return askmissing(in, out);
}

#ifndef VELTOSU_STUB_PARSE_ONLY
/*
 * A kept stub, once the command has ended: answers to "status N" with
 * "ok" for the next command, whose own requests it then asks again, or
 * with "stop". Returns 0 when the next command's all is there, 1 after
 * "stop", and -1 when it failed (said why).
 */
static int
talkagain(int in, FILE *out)
{
	char buf[READSIZE + 1];
	size_t i;

	if (readanswer(in, out, buf) == -1)
		return -1;
	if (strcmp(buf, "stop\n") == 0 || strcmp(buf, "stop") == 0) {
		endtalk(out);
		return 1;
	}
	if (strcmp(buf, "ok\n") != 0 && strcmp(buf, "ok") != 0) {
		endtalk(out);
		fprintf(stderr, "veltosu_stub: no \"ok\" or \"stop\" after the status\n");
		return -1;
	}
	for (i = 0; i < sizeof(perrun) / sizeof(perrun[0]); i++)
		params[perrun[i]].value = NULL;
	return askmissing(in, out);
}
#endif

#ifdef VELTOSU_STUB_PARSE_ONLY

/* Forgets one conversation, so that the next starts afresh. */
static void
forgettalk(void)
{
	struct keep *k;
	size_t i;

	while ((k = kept) != NULL) {
		kept = k->next;
		free(k);
	}
	for (i = 0; i < NPARAMS; i++)
		params[i].value = NULL;
	envlist = NULL;
	envskipped = 0;
	explicit_bzero(inbuf, sizeof(inbuf));
	inlen = 0;
	echowanted = 0;
}

#else

#define XAUTH_TEMPLATE "/tmp/xauth.XXXXXXXXXX"

/* The private X authority file once it is made; removed at every exit. */
static char xauthority[200];
static_assert(sizeof(XAUTH_TEMPLATE) <= sizeof(xauthority), "template fits");

/*
 * The process that removes it should we end without doing so ourselves,
 * and that ends the command's process group should we be killed while it
 * runs (see watch()).
 */
static pid_t watcher = -1;
static int watchfd = -1;

static void endorphan(pid_t pid);

/* Our connection to the caller's Wayland compositor, for the command alone. */
static int waylandfd = -1;

/*
 * The command's standard input, output and error as the library handed them
 * over the channel; -1 where the command keeps our terminal.
 */
static int chanfds[3] = { -1, -1, -1 };

/*
 * Through ssh the channel is frames on our own standard input and output,
 * which the library reads and writes in raw mode: a kind byte, the length
 * in four bytes (the most significant first) and as many bytes. The input
 * comes as 'i' frames, the output and errors go as 'o' and 'e' frames; a
 * frame of length 0 ends its stream, and 'x' says that nothing more comes.
 */
#define FRAMEHDR 5
static int framing;
static int framefd = -1;	/* where the frames go: our standard output */
static int frameends[3] = { -1, -1, -1 };	/* our ends of the command's pipes */

/* Makes the command's pipes; what we say from now on goes in frames too. */
static int
setupframes(void)
{
	int p[3][2], i;

	fflush(stdout);
	fflush(stderr);
	for (i = 0; i < 3; i++)
		if (pipe2(p[i], O_CLOEXEC) == -1) {
			perror("veltosu_stub: pipe2()");
			return -1;
		}
	if ((framefd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)) == -1 ||
	    dup2(p[1][1], STDOUT_FILENO) == -1 || dup2(p[2][1], STDERR_FILENO) == -1) {
		perror("veltosu_stub: dup2()");
		return -1;
	}
	chanfds[0] = p[0][0];
	frameends[0] = p[0][1];
	for (i = 1; i < 3; i++) {
		chanfds[i] = p[i][1];
		frameends[i] = p[i][0];
	}
	framing = 1;
	return 0;
}


static void
writefull(int fd, const char *buf, size_t len)
{
	ssize_t n;

	while (len > 0) {
		n = write(fd, buf, len);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			return;
		buf += n;
		len -= (size_t)n;
	}
}

static void
putframe(char kind, const char *data, size_t len)
{
	char frame[FRAMEHDR + 65536];

	frame[0] = kind;
	frame[1] = (char)(len >> 24);
	frame[2] = (char)(len >> 16);
	frame[3] = (char)(len >> 8);
	frame[4] = (char)len;
	if (len > 0)
		memcpy(frame + FRAMEHDR, data, len);
	writefull(framefd, frame, FRAMEHDR + len);
}

/* One read of the command's output or errors, passed on as a frame. */
static void
frameout(int *fd, char kind)
{
	char buf[65536];
	ssize_t n;

	do
		n = read(*fd, buf, sizeof(buf));
	while (n == -1 && errno == EINTR);
	if (n > 0) {
		putframe(kind, buf, (size_t)n);
		return;
	}
	putframe(kind, NULL, 0);
	close(*fd);
	*fd = -1;
}

/* The state of the input frames as they come. */
struct inframes {
	unsigned char hdr[FRAMEHDR];
	size_t hdrlen;
	size_t want;		/* bytes of the current frame still to come */
	char buf[65536];	/* taken, for the command */
	size_t len, off;
	int ended;		/* its end came: the input ends once buf is written */
};

static void
endinput(int *to)
{
	if (*to != -1) {
		close(*to);
		*to = -1;
	}
}

/* Takes what came of the input frames, up to the frame that ends them. */
static void
takeframes(struct inframes *f, const unsigned char *p, size_t n, int *to)
{
	size_t take;

	while (n > 0) {
		if (f->want == 0) {
			f->hdr[f->hdrlen++] = *p++;
			n--;
			if (f->hdrlen < FRAMEHDR)
				continue;
			f->hdrlen = 0;
			f->want = (size_t)f->hdr[1] << 24 | (size_t)f->hdr[2] << 16 |
			    (size_t)f->hdr[3] << 8 | f->hdr[4];
			if (f->want == 0)
				f->ended = 1;
			continue;
		}
		take = f->want < n ? f->want : n;
		if (*to != -1 && !f->ended) {
			memcpy(f->buf + f->len, p, take);
			f->len += take;
		}
		f->want -= take;
		p += take;
		n -= take;
	}
}

/* Writes what the command takes of its input now. */
static void
feedcommand(struct inframes *f, int *to)
{
	ssize_t n;

	do
		n = write(*to, f->buf + f->off, f->len - f->off);
	while (n == -1 && errno == EINTR);
	if (n > 0)
		f->off += (size_t)n;
	else if (errno != EAGAIN) {
		endinput(to);	/* it reads no more */
		f->off = f->len;
	}
}

/*
 * Relays between the frames and the command's pipes until its output and
 * errors have ended, sleeping with waitmask, as waitcommand() does. Input
 * is read only once what came before is taken, at most a buffer at a
 * time. Returns 1 when the caller has gone meanwhile, else 0.
 */
static int
relayframes(const sigset_t *waitmask)
{
	static struct inframes f;
	unsigned char raw[sizeof(f.buf)];
	struct pollfd p[5];
	int in = STDIN_FILENO, to = frameends[0], gone = 0;
	nfds_t n;
	ssize_t r;

	signal(SIGPIPE, SIG_IGN);
	(void)fcntl(to, F_SETFL, fcntl(to, F_GETFL) | O_NONBLOCK);
	while (!gone && (frameends[1] != -1 || frameends[2] != -1)) {
		if (f.off == f.len)
			f.off = f.len = 0;
		if (f.ended && f.len == 0)
			endinput(&to);
		n = 0;
		p[n++] = (struct pollfd){ in != -1 && f.len == 0 ? in : -1, POLLIN, 0 };
		p[n++] = (struct pollfd){ to != -1 && f.len > 0 ? to : -1, POLLOUT, 0 };
		p[n++] = (struct pollfd){ frameends[1], POLLIN, 0 };
		p[n++] = (struct pollfd){ frameends[2], POLLIN, 0 };
		p[n++] = (struct pollfd){ framefd, 0, 0 };
		if (ppoll(p, n, NULL, waitmask) == -1) {
			if (errno == EINTR)
				continue;
			break;
		}
		gone = (p[4].revents & (POLLHUP | POLLERR)) != 0;
		if (p[1].revents)
			feedcommand(&f, &to);
		if (p[0].revents) {
			do
				r = read(in, raw, sizeof(raw));
			while (r == -1 && errno == EINTR);
			if (r > 0)
				takeframes(&f, raw, (size_t)r, &to);
			else {
				in = -1;
				endinput(&to);
			}
		}
		if (p[2].revents)
			frameout(&frameends[1], 'o');
		if (p[3].revents)
			frameout(&frameends[2], 'e');
	}
	endinput(&to);
	frameends[0] = -1;
	if (!gone)
		putframe('x', NULL, 0);
	return gone;
}

/*
 * Our own standard output and error are the command's pipes: they go back
 * to where the frames go, so that the pipes end with the command, and
 * the wait sees when the caller has gone. What we say after the last
 * frame comes as it is.
 */
static void
unframed(void)
{
	dup2(framefd, STDOUT_FILENO);
	dup2(framefd, STDERR_FILENO);
}

static void
closethree(int fds[3])
{
	int i;

	for (i = 0; i < 3; i++)
		if (fds[i] != -1) {
			close(fds[i]);
			fds[i] = -1;
		}
}

/* Ours are not needed once the command has its own. */
static void
closechannel(void)
{
	closethree(chanfds);
}

/* Every descriptor of the command's that we hold, frames' included. */
static void
closecommandfds(void)
{
	closechannel();
	closethree(frameends);
	if (framefd != -1) {
		close(framefd);
		framefd = -1;
	}
}

/*
 * A name's place in mergeenv()'s table. glibc's hsearch() is no help here:
 * it hashes only a key's length and first eight bytes, so names with a
 * common beginning (XDG_..., LC_...) all land on one chain.
 */
struct envslot {
	const char *name;	/* NULL: free */
	size_t len;
	size_t pos;		/* the index of the name's entry in the new list */
};

/* FNV-1a */
static size_t
namehash(const char *name, size_t len)
{
	uint64_t h = 14695981039346656037ULL;

	while (len-- > 0) {
		h ^= (unsigned char)*name++;
		h *= 1099511628211ULL;
	}
	return (size_t)h;
}

/* The slot of the name that the first len bytes of entry hold, or the free
 * one where it would go; size is a power of two, and a slot stays free. */
static struct envslot *
findslot(struct envslot *table, size_t size, const char *entry, size_t len)
{
	size_t i = namehash(entry, len) & (size - 1);

	while (table[i].name != NULL && (table[i].len != len ||
	    memcmp(table[i].name, entry, len) != 0))
		i = (i + 1) & (size - 1);
	return &table[i];
}

/*
 * Puts the received list into the environment in one pass, as putenv()
 * would one entry at a time (which looks through the whole environment for
 * each): a later entry for a name wins and takes the place of the first,
 * and an entry without '=' removes the name. Returns 0, or -1 when out of
 * memory.
 */
static int
mergeenv(void)
{
	struct envent *e;
	struct envslot *table, *slot;
	char **p, **out, *c, *eq;
	size_t n = 0, m = 0, k, i, size, len;

	for (p = environ; *p != NULL; p++)
		n++;
	for (e = envlist; e != NULL; e = e->next)
		n++;
	if ((out = (char **)keepalloc((n + 1) * sizeof(*out))) == NULL)
		return -1;
	for (size = 16; size <= 2 * n; size *= 2)
		;
	if ((table = (struct envslot *)calloc(size, sizeof(*table))) == NULL)
		return -1;

	p = environ;
	e = envlist;
	for (i = 0; i < n; i++) {
		if (*p != NULL)
			c = *p++;
		else {
			c = e->entry;
			e = e->next;
		}
		eq = strchr(c, '=');
		len = eq ? (size_t)(eq - c) : strlen(c);
		slot = findslot(table, size, c, len);
		if (slot->name != NULL) {
			out[slot->pos] = eq ? c : NULL;
			continue;
		}
		if (eq == NULL)
			continue;
		slot->name = c;
		slot->len = len;
		slot->pos = m;
		out[m++] = c;
	}
	free(table);
	for (i = 0, k = 0; i < m; i++)
		if (out[i] != NULL)
			out[k++] = out[i];
	out[k] = NULL;
	environ = out;
	return 0;
}

/* Set by the signals that end us; the command's pid once it runs. */
static volatile sig_atomic_t gotsig;
static volatile sig_atomic_t cmdpid;
/*
 * Set once our caller has gone or asks the run to end: the terminal or
 * pipe we were started on hung up (SIGHUP), or SIGHUP or SIGTERM came.
 */
static volatile sig_atomic_t ending;
/* Whether waitcommand() has collected it. */
static volatile sig_atomic_t cmdcollected;
/* Whether the suspend key has stopped the command (see suspend()). */
static volatile sig_atomic_t cmdstopped;

/* The signals we pass on to the command, and the suspend key's. */
static const int stopsigs[] = { SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP };
#define NSTOPSIGS (sizeof(stopsigs) / sizeof(stopsigs[0]))
static int caught[NSTOPSIGS];

/* Returns putenv()'s result, or -1 when out of memory. */
static int
xsetenv(const char *name, const char *value)
{
	size_t nlen = strlen(name), vlen = strlen(value);
	char *s;

	if ((s = (char *)keepalloc(nlen + 1 + vlen + 1)) == NULL)
		return -1;
	memcpy(s, name, nlen);
	s[nlen] = '=';
	memcpy(s + nlen + 1, value, vlen + 1);
	return putenv(s);
}

/*
 * A terminal in canonical mode cuts lines at 4095 bytes and takes 0x7f as
 * erase, so the answers are read with it off. Its input processing (CR to
 * NL, XON/XOFF, the signal keys) is off too: the answers hold no such byte,
 * and without it the kernel hands the input over in blocks instead of
 * looking at every byte, which a long environment list feels. The terminal
 * is put back as it was once the conversation is over.
 */
static void
rawtty(void)
{
	struct termios tio;

	if (!isatty(STDIN_FILENO))
		return;
	if (!ttysaved && tcgetattr(STDIN_FILENO, &savedtty) == -1) {
		perror("veltosu_stub: tcgetattr()");
		exit(1);
	}
	tio = savedtty;
	tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
	    ICRNL | IXON);
	tio.c_lflag &= ~(ICANON | ECHO | IEXTEN | ISIG);
	tio.c_cc[VMIN] = 1;
	tio.c_cc[VTIME] = 0;
	if (tcsetattr(STDIN_FILENO, TCSANOW, &tio) == -1) {
		perror("veltosu_stub: tcsetattr()");
		exit(1);
	}
	ttysaved = 1;
}

/* Sets our nice value from the priority 0..100; the command inherits it. */
static void
setnice(const char *priority, const char *scheduler)
{
	int prio = atoi(priority);

	if (strcmp(scheduler, "realtime") == 0) {
		printf("veltosu_stub: realtime scheduling not supported\n");
		return;
	}
	/* The system clamps; a value we may not set simply stays unset. */
	(void)setpriority(PRIO_PROCESS, getpid(),
	    20 - (int)(prio * 40.0 / 100.0 + 0.5));
}

/* Tells the watcher the command's pid, or 0 once the run is over. */
static void
tellwatcher(pid_t pid)
{
	if (watcher > 0 &&
	    send(watchfd, &pid, sizeof(pid), MSG_NOSIGNAL) != sizeof(pid)) {
		/* it is gone: nothing it could do */
	}
}

static void
removexauth(void)
{
	if (xauthority[0] != '\0')
		(void)unlink(xauthority);
	if (watcher > 0) {
		tellwatcher(0);
		close(watchfd);
		while (waitpid(watcher, NULL, 0) == -1 && errno == EINTR)
			;
	}
}

/*
 * The watcher: makes the authority file when asked and tells us its name,
 * and removes it once we are gone, however we end
 * (even by SIGKILL), so that no copy of the caller's cookie stays behind.
 * Should we go before we said that the run is over (su and doas kill us
 * with SIGKILL), it ends what is left of the command's process group. It
 * is out of our session and deaf to the signals meant for the command.
 * Exits with errno when it failed.
 */
static void
watch(int fd, int withfile)
{
	ssize_t n;
	pid_t got, pid = 0;
	int null;

	(void)setsid();
	signal(SIGHUP, SIG_IGN);
	signal(SIGINT, SIG_IGN);
	signal(SIGTERM, SIG_IGN);
	signal(SIGPIPE, SIG_IGN);
	if (waylandfd != -1)
		close(waylandfd);
	/* Nor the command's descriptors: the command alone is to hold them. */
	closecommandfds();
	if ((null = open("/dev/null", O_RDWR)) != -1) {
		/* It must not hold the terminal open. */
		dup2(null, STDIN_FILENO);
		dup2(null, STDOUT_FILENO);
		dup2(null, STDERR_FILENO);
		if (null > STDERR_FILENO)
			close(null);
	}

	umask(077);
	if (withfile) {
		memcpy(xauthority, XAUTH_TEMPLATE, sizeof(XAUTH_TEMPLATE));
		if ((null = mkstemp(xauthority)) == -1)
			_exit(errno);
		close(null);
	}
	if (withfile && write(fd, xauthority, strlen(xauthority) + 1) !=
	    (ssize_t)(strlen(xauthority) + 1)) {
		(void)unlink(xauthority);
		_exit(EIO);
	}
	for (;;) {
		n = read(fd, &got, sizeof(got));
		if (n == sizeof(got))
			pid = got;
		else if (n == 0 || (n == -1 && errno != EINTR))
			break;
	}
	if (withfile)
		(void)unlink(xauthority);
	close(fd);
	if (pid > 0)
		endorphan(pid);
	_exit(0);
}

/*
 * Starts the watcher, which makes the authority file when withfile is
 * set; exits when that fails.
 */
static void
startwatcher(int withfile)
{
	size_t got = 0;
	ssize_t n;
	int sv[2], wstatus = 0;

	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == -1) {
		perror("veltosu_stub: socketpair()");
		exit(1);
	}
	fflush(stdout);
	fflush(stderr);
	if ((watcher = fork()) == -1) {
		perror("veltosu_stub: fork()");
		exit(1);
	}
	if (watcher == 0) {
		close(sv[0]);
		watch(sv[1], withfile);
	}
	close(sv[1]);
	watchfd = sv[0];
	/*
	 * Without a file there is nothing to wait for: the command may start
	 * at once (the watcher reads its process id whenever it comes), and a
	 * signal that ends the watcher before it ignores them is ours too.
	 */
	if (!withfile)
		return;

	/* The name, NUL included; nothing else comes. */
	while (got < sizeof(xauthority)) {
		n = read(watchfd, xauthority + got, sizeof(xauthority) - got);
		if (n == -1 && errno == EINTR)
			continue;
		if (n <= 0)
			break;
		got += (size_t)n;
		if (xauthority[got - 1] == '\0')
			break;
	}
	if (got == 0 || got == sizeof(xauthority) || xauthority[got - 1] != '\0') {
		xauthority[0] = '\0';
		close(watchfd);
		errno = EIO;
		while (waitpid(watcher, &wstatus, 0) == -1 && errno == EINTR)
			;
		watcher = -1;
		if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0)
			errno = WEXITSTATUS(wstatus);
		perror("veltosu_stub: mkstemp()");
		exit(1);
	}
}

/*
 * Registers the display's authorisation in a file of our own, then wipes
 * it. The line goes to xauth with write(2) from a buffer that is wiped:
 * the pipe's stdio buffer would be freed with the key in it.
 */
static void
makexauth(const char *display, char *auth)
{
	struct sigaction ign, oldpipe;
	char line[READSIZE + 64];
	FILE *fp;
	int len, wstatus;

	/* xauth names a local display without the host. */
	if (strncmp(display, "localhost:", 10) == 0)
		display += 9;

	startwatcher(1);
	xsetenv("XAUTHORITY", xauthority);

	fflush(stdout);
	if ((fp = popen("xauth >/dev/null 2>&1", "w")) == NULL) {
		perror("veltosu_stub: popen(xauth)");
		exit(1);
	}
	/* An xauth that has gone already must not take us with it. */
	memset(&ign, 0, sizeof(ign));
	ign.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &ign, &oldpipe);
	len = snprintf(line, sizeof(line), "add %s %s\n", display, auth);
	if (len > 0 && (size_t)len < sizeof(line) &&
	    write(fileno(fp), line, (size_t)len) != len)
		len = -1;
	explicit_bzero(line, sizeof(line));
	explicit_bzero(auth, strlen(auth));
	wstatus = pclose(fp);
	sigaction(SIGPIPE, &oldpipe, NULL);
	/* The command still runs; its X programs will be refused, and why. */
	if (len < 0 || wstatus == -1 || !WIFEXITED(wstatus) ||
	    WEXITSTATUS(wstatus) != 0)
		fprintf(stderr, "veltosu_stub: xauth failed; "
		    "the display may refuse the command's X programs\n");
}

/* "veltosu_stub: WHAT: " and the rest as fmt says, on standard error. */
static void
vsay(const char *what, const char *fmt, va_list ap)
{
	fprintf(stderr, "veltosu_stub: %s: ", what);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
}

/* Says why the command gets no Wayland connection; it runs all the same. */
static void
nowayland(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vsay("no Wayland connection for the command", fmt, ap);
	va_end(ap);
}

/* "user UID (NAME)" into buf, for the messages of connectwayland(). */
static const char *
whois(uid_t uid, char *buf, size_t size)
{
	struct passwd *pw = getpwuid(uid);

	if (pw != NULL)
		snprintf(buf, size, "user %lu (%s)", (unsigned long)uid, pw->pw_name);
	else
		snprintf(buf, size, "user %lu", (unsigned long)uid);
	return buf;
}

/*
 * Connects to the caller's Wayland socket for the command, as the answer
 * "UID PATH" names them. The socket must belong to the caller, and so must
 * the compositor that we reach, whatever became of the path meanwhile.
 * Returns the connected descriptor, close-on-exec, or -1 once it has said
 * why there is none.
 */
static int
connectwayland(const char *answer)
{
	struct sockaddr_un addr;
	struct ucred cred;
	socklen_t credlen = sizeof(cred);
	struct stat st;
	unsigned long long id;
	const char *path;
	char *end, owner[100], caller[100];
	uid_t uid;
	int fd;

	errno = 0;
	id = strtoull(answer, &end, 10);
	uid = (uid_t)id;
	if (!isdigit((unsigned char)answer[0]) || *end != ' ' || errno != 0 ||
	    (unsigned long long)uid != id) {
		nowayland("no user and socket in \"%s\"", answer);
		return -1;
	}
	path = end + 1;
	if (path[0] != '/') {
		nowayland("%s is not an absolute path", path);
		return -1;
	}
	if (strlen(path) >= sizeof(addr.sun_path)) {
		nowayland("%s is longer than a socket's name can be", path);
		return -1;
	}
	if (stat(path, &st) == -1) {
		nowayland("%s: %s", path, strerror(errno));
		return -1;
	}
	if (!S_ISSOCK(st.st_mode)) {
		nowayland("%s is not a socket", path);
		return -1;
	}
	if (st.st_uid != uid) {
		nowayland("%s belongs to %s, not to the caller, %s", path,
		    whois(st.st_uid, owner, sizeof(owner)),
		    whois(uid, caller, sizeof(caller)));
		return -1;
	}
	if ((fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) == -1) {
		nowayland("socket(): %s", strerror(errno));
		return -1;
	}
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	memcpy(addr.sun_path, path, strlen(path) + 1);
	if (connect(fd, (struct sockaddr *)&addr, sizeof(addr)) == -1) {
		nowayland("connect(%s): %s", path, strerror(errno));
		close(fd);
		return -1;
	}
	if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credlen) == -1) {
		nowayland("getsockopt(%s): %s", path, strerror(errno));
		close(fd);
		return -1;
	}
	if (cred.uid != uid) {
		nowayland("the compositor at %s runs as %s, not as the caller, %s",
		    path, whois(cred.uid, owner, sizeof(owner)),
		    whois(uid, caller, sizeof(caller)));
		close(fd);
		return -1;
	}
	return fd;
}

/* In the command's process: the connection is the command's, by number. */
static void
handwayland(int fd)
{
	char number[3 * sizeof(int) + 1];

	if (fcntl(fd, F_SETFD, 0) == -1) {
		nowayland("fcntl(): %s", strerror(errno));
		return;
	}
	snprintf(number, sizeof(number), "%d", fd);
	xsetenv("WAYLAND_SOCKET", number);
}

/* Says why there is no channel; the command does not run then. */
static void
nochannel(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	vsay("no channel for the command's input and output", fmt, ap);
	va_end(ap);
}

/*
 * Receives one hand-over on the channel fd: three bytes, '1' for each of
 * the command's descriptors 0, 1 and 2 that comes with them and '0' for
 * each that stays our terminal, and those descriptors in that order. It
 * can run again on the same connection for a later command. Returns 0, or
 * -1 once it has said why not.
 */
static int
recvchannel(int fd)
{
	union {
		struct cmsghdr hdr;
		char buf[CMSG_SPACE(3 * sizeof(int))];
	} ctl;
	struct msghdr msg;
	struct iovec iov;
	struct cmsghdr *c;
	char slots[3];
	int got[3], ngot = 0, want = 0, f, i;
	size_t k, j;
	ssize_t n;

	memset(&msg, 0, sizeof(msg));
	iov.iov_base = slots;
	iov.iov_len = sizeof(slots);
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = ctl.buf;
	msg.msg_controllen = sizeof(ctl.buf);
	do
		n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL);
	while (n == -1 && errno == EINTR);
	if (n == -1) {
		nochannel("recvmsg(): %s", strerror(errno));
		return -1;
	}
	for (c = CMSG_FIRSTHDR(&msg); c != NULL; c = CMSG_NXTHDR(&msg, c)) {
		if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
			continue;
		k = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		for (j = 0; j < k; j++) {
			memcpy(&f, CMSG_DATA(c) + j * sizeof(int), sizeof(int));
			if (ngot < 3)
				got[ngot++] = f;
			else
				close(f);
		}
	}
	for (i = 0; n == 3 && i < 3; i++)
		want += slots[i] == '1';
	if (n != 3 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || ngot != want) {
		while (ngot > 0)
			close(got[--ngot]);
		nochannel(n == 0 ? "the library refused us" : "a malformed hand-over");
		return -1;
	}
	for (i = 0, j = 0; i < 3; i++)
		chanfds[i] = slots[i] == '1' ? got[j++] : -1;
	return 0;
}

/*
 * Connects to the channel that the answer "NAME TOKEN" names (an abstract
 * socket), proves ourselves with the token, which is wiped then, and takes
 * the command's descriptors. Returns 0, or -1 once it has said why not.
 */
static int
takechannel(char *answer)
{
	struct sockaddr_un addr;
	char *token = strchr(answer, ' ');
	char line[READSIZE + 1];
	size_t namelen, len;
	ssize_t n;
	int fd, ret;

	if (token == NULL || token == answer || token[1] == '\0' ||
	    (namelen = (size_t)(token - answer)) >= sizeof(addr.sun_path) - 1) {
		nochannel("no socket and token in the answer");
		return -1;
	}
	token++;
	if ((fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) == -1) {
		nochannel("socket(): %s", strerror(errno));
		return -1;
	}
	memset(&addr, 0, sizeof(addr));
	addr.sun_family = AF_UNIX;
	memcpy(addr.sun_path + 1, answer, namelen);
	if (connect(fd, (struct sockaddr *)&addr,
	    (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + namelen)) == -1) {
		nochannel("connect(): %s", strerror(errno));
		close(fd);
		return -1;
	}
	len = (size_t)snprintf(line, sizeof(line), "%s\n", token);
	do
		n = send(fd, line, len, MSG_NOSIGNAL);
	while (n == -1 && errno == EINTR);
	explicit_bzero(line, sizeof(line));
	explicit_bzero(token, strlen(token));
	if (n != (ssize_t)len) {
		nochannel("send(): %s", n == -1 ? strerror(errno) : "cut short");
		close(fd);
		return -1;
	}
	ret = recvchannel(fd);
	close(fd);
	return ret;
}

/* In the command's process: the descriptors of the channel as its 0 to 2. */
static void
givechannel(void)
{
	int i;

	for (i = 0; i < 3; i++)
		if (chanfds[i] != -1 && dup2(chanfds[i], i) == -1) {
			perror("veltosu_stub: dup2()");
			_exit(1);
		}
}

/*
 * Sends sig to the command's process group, or to the command alone (which
 * may not have made its group yet); once it is collected its number may be
 * another's, and only the group that outlives it is sent anything.
 */
static void
tocommand(int sig)
{
	if (cmdpid > 0 && kill(-cmdpid, sig) == -1 && !cmdcollected)
		kill(cmdpid, sig);
}

/*
 * Passes the signal on to the command; its end is then waited for as usual,
 * except that SIGHUP and SIGTERM begin the end of the run (see
 * waitcommand()). A second one kills the command, which may ignore the
 * first. A command that the suspend key stopped is let go on, so that it
 * can act on it.
 */
static void
forward(int sig)
{
	int saved_errno = errno;

	if (!ending && (sig == SIGHUP || sig == SIGTERM))
		ending = sig;
	if (gotsig)
		sig = SIGKILL;
	gotsig = sig;
	tocommand(sig);
	if (cmdstopped) {
		tocommand(SIGCONT);
		cmdstopped = 0;
	}
	errno = saved_errno;
}

/*
 * The terminal's suspend key (SIGTSTP) stops the command, and the next one
 * lets it go on. The command runs without a terminal of its own, so none
 * stops it, and our caller may not be allowed to signal it. We are not
 * stopped ourselves: whoever would continue us may not be allowed to either.
 */
static void
suspend(int sig)
{
	int saved_errno = errno;

	(void)sig;
	if (cmdpid > 0) {
		tocommand(cmdstopped ? SIGCONT : SIGSTOP);
		cmdstopped = !cmdstopped;
	}
	errno = saved_errno;
}

/*
 * Catches the signals that would end us and the suspend key's, except
 * those we inherited ignored, and fills set with all of them for blocking
 * around the fork.
 */
static void
catchstops(sigset_t *set)
{
	struct sigaction sa, old;
	size_t i;

	sigemptyset(set);
	for (i = 0; i < NSTOPSIGS; i++)
		sigaddset(set, stopsigs[i]);
	memset(&sa, 0, sizeof(sa));
	sa.sa_mask = *set;
	sa.sa_flags = SA_RESTART;
	for (i = 0; i < NSTOPSIGS; i++) {
		if (sigaction(stopsigs[i], NULL, &old) == -1 ||
		    old.sa_handler == SIG_IGN)
			continue;
		sa.sa_handler = stopsigs[i] == SIGTSTP ? suspend : forward;
		if (sigaction(stopsigs[i], &sa, NULL) == 0)
			caught[i] = 1;
	}
}

static void
uncatchstops(void)
{
	size_t i;

	for (i = 0; i < NSTOPSIGS; i++)
		if (caught[i])
			signal(stopsigs[i], SIG_DFL);
}

/*
 * How the run is ended once our caller has gone: the command's process
 * group gets SIGHUP (or the SIGTERM that came), SIGTERM after ENDTERM_MS
 * and SIGKILL after ENDKILL_MS, each with SIGCONT for what is stopped.
 * SIGKILL comes before the two seconds after which su and doas kill us
 * once they have passed SIGTERM on. Whatever even SIGKILL leaves is given
 * ENDLAST_MS more; then we end all the same.
 */
#define ENDTERM_MS	500
#define ENDKILL_MS	1500
#define ENDLAST_MS	1000
/* How often the group is looked at meanwhile: its members send no word. */
#define ENDTICK_MS	20

/* Only wakes ppoll() in waitcommand(). */
static void
childended(int sig)
{
	(void)sig;
}

/*
 * Whether the terminal, pipe or socket that our caller reads us on has
 * gone: a terminal whose other side was closed hangs up, a pipe or socket
 * whose reader went reports an error or hang-up. What stdout is need not
 * carry the command's output: only its state is looked at, nothing read.
 */
static int
callergone(const struct pollfd *pfd)
{
	return (pfd->revents & (POLLHUP | POLLERR)) != 0;
}

static long
msince(const struct timespec *t0)
{
	struct timespec now;

	clock_gettime(CLOCK_MONOTONIC, &now);
	return (long)(now.tv_sec - t0->tv_sec) * 1000 +
	    (now.tv_nsec - t0->tv_nsec) / 1000000;
}

/* Whether anything of the command's process group is left, zombies too. */
static int
groupleft(void)
{
	return kill(-cmdpid, 0) == 0 || errno != ESRCH;
}

/*
 * Looks at the command's process group once the run is ending (the signal
 * in ending has gone to it): sends what is due since t0, which the first
 * look (step -1) sets, with SIGCONT. Returns 1 once nothing of the group is
 * left or its time is up, else 0.
 */
static int
endgroup(struct timespec *t0, int *step)
{
	long ms;

	if (*step == -1) {
		clock_gettime(CLOCK_MONOTONIC, t0);
		tocommand(SIGCONT);
		*step = 0;
	}
	ms = msince(t0);
	if (!groupleft() || ms >= ENDKILL_MS + ENDLAST_MS)
		return 1;
	if (*step == 0 && ms >= ENDTERM_MS) {
		if (ending != SIGTERM)
			tocommand(SIGTERM);
		tocommand(SIGCONT);
		*step = 1;
	}
	if (*step == 1 && ms >= ENDKILL_MS) {
		tocommand(SIGKILL);
		*step = 2;
	}
	return 0;
}

/* In the watcher, once we are gone: ends the group of the command pid. */
static void
endorphan(pid_t pid)
{
	struct timespec t0, tick = { 0, ENDTICK_MS * 1000000L };
	int step = -1;

	cmdpid = pid;
	cmdcollected = 1;	/* not its child: only the group is sent anything */
	ending = SIGHUP;
	tocommand(SIGHUP);
	while (!endgroup(&t0, &step))
		nanosleep(&tick, NULL);
}

/*
 * Blocks the signals we catch and SIGCHLD, which from now on come only
 * while waitcommand() sleeps with waitmask; oldset is what the command
 * starts with.
 */
static void
blockforwait(const sigset_t *stopset, sigset_t *oldset, sigset_t *waitmask)
{
	struct sigaction sa;
	sigset_t block = *stopset;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = childended;
	sa.sa_flags = SA_NOCLDSTOP;
	sigaction(SIGCHLD, &sa, NULL);
	sigaddset(&block, SIGCHLD);
	sigprocmask(SIG_BLOCK, &block, oldset);
	*waitmask = *oldset;
	sigdelset(waitmask, SIGCHLD);
}

/* Returns 0, or -1 when our caller has gone already: nothing is started then. */
static int
checkcaller(void)
{
	struct pollfd caller = { STDOUT_FILENO, 0, 0 };

	return poll(&caller, 1, 0) > 0 && callergone(&caller) ? -1 : 0;
}

/*
 * Waits for the command to end and returns its status, as a shell gives
 * it. Once the run is ending, it ends the command's whole process group
 * (a pipeline, what it started in the background) and returns when
 * nothing of it is left, however the command itself fared. The signals
 * we catch and SIGCHLD are blocked but while it sleeps with waitmask.
 */
static int
waitcommand(pid_t pid, const sigset_t *waitmask)
{
	struct pollfd caller = { STDOUT_FILENO, 0, 0 };
	struct timespec t0, tick = { 0, ENDTICK_MS * 1000000L };
	int status = 128 + SIGHUP, wstatus, running = 1, step = -1;
	pid_t r;

	for (;;) {
		while (running && (r = waitpid(pid, &wstatus, WNOHANG)) != 0) {
			if (r == -1 && errno == EINTR)
				continue;
			if (r == -1) {
				if (errno != ECHILD)
					perror("veltosu_stub: waitpid()");
				status = 1;
				running = 0;
			} else if (WIFEXITED(wstatus)) {
				status = WEXITSTATUS(wstatus);
				running = 0;
			} else if (WIFSIGNALED(wstatus)) {
				status = 128 + WTERMSIG(wstatus);
				running = 0;
			}
			cmdcollected = !running;
		}
		if (!ending && !running)
			return status;
		if (ending && endgroup(&t0, &step))
			return status;
		if (ppoll(&caller, 1, ending ? &tick : NULL, waitmask) > 0) {
			if (callergone(&caller) && !ending) {
				ending = SIGHUP;
				tocommand(SIGHUP);
			}
			caller.fd = -1;	/* it says so for good */
		}
	}
}

/*
 * The environment that su, sudo or doas gave us, as it was before the
 * first command's list went in: what each later command of a kept stub
 * starts from, so that no command sees what an earlier one was given.
 */
static char **baseenv;

static void
savebaseenv(void)
{
	size_t n = 0;

	while (environ[n] != NULL)
		n++;
	baseenv = (char **)xmalloc((n + 1) * sizeof(*baseenv));
	memcpy(baseenv, environ, (n + 1) * sizeof(*baseenv));
}

/*
 * Puts the command's own environment on top of what environ holds: the
 * list received, the search path, the start-up id and the locale.
 * Returns 0, or -1 when out of memory (said why).
 */
static int
runenv(void)
{
	const char *p;

	if (envskipped > 0)
		fprintf(stderr, "veltosu_stub: skipped %zu environment "
		    "entries that began with a NUL byte\n", envskipped);
	if (mergeenv() == -1) {
		perror("veltosu_stub: environment");
		return -1;
	}
	/* An empty PATH would search the working folder; none takes the shell's. */
	if (params[P_PATH].value[0] != '\0')
		xsetenv("PATH", params[P_PATH].value);
	else
		unsetenv("PATH");
	xsetenv("DESKTOP_STARTUP_ID", params[P_APP_STARTUP_ID].value);
	if ((p = getenv("VELTOSU_LC_ALL")) != NULL)
		xsetenv("LC_ALL", p);
	else
		unsetenv("LC_ALL");
	unsetenv("XDG_RUNTIME_DIR");
	/* No use without the caller's runtime folder, or no descriptor of ours. */
	unsetenv("WAYLAND_DISPLAY");
	unsetenv("WAYLAND_SOCKET");
	return 0;
}

/*
 * For a command of a kept stub: what the session sets (home, display, X
 * authority), over that command's list as it is set over the list of a
 * stub that runs one command.
 */
static void
sessionenv(const char *home)
{
	xsetenv("HOME", home);
	unsetenv("DBUS_SESSION_BUS_ADDRESS");
	if (params[P_DISPLAY].value[0] == '\0')
		unsetenv("DISPLAY");
	else if (strcmp(params[P_DISPLAY].value, "no") != 0)
		xsetenv("DISPLAY", params[P_DISPLAY].value);
	if (xauthority[0] != '\0')
		xsetenv("XAUTHORITY", xauthority);
}

/*
 * Starts the command in a session of its own, with the channel's
 * descriptors as its 0 to 2. With home (a kept stub), the command gets its
 * environment here, in its process alone. Returns its pid; exits when no
 * process can be had.
 */
static pid_t
startcommand(const sigset_t *oldset, const char *home)
{
	char buf[READSIZE + 1];
	pid_t pid;

	if ((pid = fork()) == -1) {
		perror("veltosu_stub: fork()");
		exit(1);
	}
	if (pid > 0)
		return pid;
	uncatchstops();
	sigprocmask(SIG_SETMASK, oldset, NULL);
	(void)setsid();
	givechannel();
	if (home != NULL) {
		environ = baseenv;
		if (runenv() == -1)
			_exit(1);
		sessionenv(home);
	}
	if (waylandfd != -1)
		handwayland(waylandfd);
	if (strlen(params[P_COMMAND].value) >= sizeof(buf)) {
		fprintf(stderr, "veltosu_stub: command too long\n");
		_exit(1);
	}
	strcpy(buf, params[P_COMMAND].value);
	dequote(buf);
	execl("/bin/sh", "sh", "-c", buf, (char *)NULL);
	perror("veltosu_stub: exec()");
	_exit(1);	/* fail safe, and no exit handlers of ours */
}

/*
 * A kept stub between two commands: waits for the library's next answer,
 * or for our caller to go (the terminal hangs up, SIGHUP or SIGTERM).
 * Returns 0 when an answer is there, -1 when the caller has gone.
 */
static int
waitidle(const sigset_t *waitmask)
{
	struct pollfd in = { STDIN_FILENO, POLLIN, 0 };

	for (;;) {
		if (ending)
			return -1;
		if (inlen > 0)
			return 0;
		if (ppoll(&in, 1, NULL, waitmask) == -1) {
			if (errno == EINTR)
				continue;
			return -1;
		}
		if (in.revents & POLLIN)
			return 0;
		if (in.revents & (POLLHUP | POLLERR | POLLNVAL))
			return -1;
	}
}

/* Frees, wiped, what was allocated since mark: a later command's answers. */
static void
release(struct keep *mark)
{
	struct keep *k;

	while ((k = kept) != NULL && k != mark) {
		kept = k->next;
		explicit_bzero(k + 1, k->size);
		free(k);
	}
}

/*
 * A kept stub: says how each command ended ("status N", as a shell gives
 * it) and runs the next that the library sends, until it says "stop" or
 * our caller goes. Never returns.
 */
static void
keepon(int status, const sigset_t *oldset, const sigset_t *waitmask,
    const char *home)
{
	struct keep *mark;
	pid_t pid;

	while (!ending) {
		tellwatcher(0);
		cmdpid = 0;
		cmdcollected = 0;
		cmdstopped = 0;
		mark = kept;
		/*
		 * The next answers want the terminal as the first did: a line
		 * of canonical mode ends at 4095 bytes and takes 0x7f as
		 * erase. Set before the status, which the library answers.
		 */
		rawtty();
		printf("status %d\n", status);
		fflush(stdout);
		if (waitidle(waitmask) == -1)
			exit(0);
		switch (talkagain(STDIN_FILENO, stdout)) {
		case -1:
			exit(1);
		case 1:
			exit(0);
		}
		/* A signal key meanwhile was for no command; SIGHUP and SIGTERM end us. */
		if (!ending)
			gotsig = 0;
		if (takechannel(params[P_CHANNEL].value) == -1)
			exit(1);
		fflush(stdout);
		fflush(stderr);
		if (gotsig || checkcaller() == -1)
			exit(1);
		pid = startcommand(oldset, home);
		cmdpid = pid;
		tellwatcher(pid);
		closechannel();
		status = waitcommand(pid, waitmask);
		release(mark);
	}
	exit(status);
}

int
main(int argc, char *argv[])
{
	sigset_t stopset, oldset, waitmask;
	struct passwd *pw;
	char *name, *home;
	uid_t uid;
	gid_t gid;
	pid_t pid;
	int keeping, status;

	(void)argc;
	(void)argv;

	/* An inherited SIG_IGN would reap the command behind our back. */
	signal(SIGCHLD, SIG_DFL);
	rawtty();

	switch (talk(STDIN_FILENO, stdout)) {
	case -1:
		exit(1);
	case 1:
		exit(0);
	}
	/* Kept only with a channel of its own: the terminal says only "status". */
	keeping = strcmp(params[P_KEEP].value, "yes") == 0 &&
	    strcmp(params[P_CHANNEL].value, "frames") != 0 &&
	    strcmp(params[P_CHANNEL].value, "no") != 0;
	if (strcmp(params[P_CHANNEL].value, "frames") == 0) {
		if (setupframes() == -1)
			exit(1);
	} else if (strcmp(params[P_CHANNEL].value, "no") != 0 &&
	    takechannel(params[P_CHANNEL].value) == -1)
		exit(1);
	/* However we end, the command's descriptors go with us. */
	atexit(closecommandfds);

	/*
	 * From here on, whatever we print is the command's output. A kept
	 * stub puts each command's environment in that command's process
	 * alone, over the one we were started with.
	 */
	if (keeping)
		savebaseenv();
	else if (runenv() == -1)
		exit(1);

	if ((pw = getpwnam(params[P_USER].value)) == NULL) {
		printf("veltosu_stub: user %s does not exist!\n",
		    params[P_USER].value);
		exit(1);
	}
	uid = pw->pw_uid;
	gid = pw->pw_gid;
	name = xstrdup(pw->pw_name);
	home = xstrdup(pw->pw_dir);
	xsetenv("HOME", home);
	unsetenv("DBUS_SESSION_BUS_ADDRESS");

	setnice(params[P_PRIORITY].value, params[P_SCHEDULER].value);

	/* While still root: the target cannot open the caller's folder. */
	if (strcmp(params[P_WAYLAND_SOCKET].value, "no") != 0)
		waylandfd = connectwayland(params[P_WAYLAND_SOCKET].value);

	if (getuid() != uid) {
		if (setgid(gid) == -1) {
			perror("veltosu_stub: setgid()");
			exit(1);
		}
		if (initgroups(name, gid) == -1) {
			perror("veltosu_stub: initgroups()");
			exit(1);
		}
		if (setuid(uid) == -1) {
			perror("veltosu_stub: setuid()");
			exit(1);
		}
		xsetenv("HOME", home);
	}

	/* Whatever ends us from now on still cleans up behind the command. */
	atexit(removexauth);
	catchstops(&stopset);

	/* No X display (a Wayland session, say): none at all, not an empty one. */
	if (params[P_DISPLAY].value[0] == '\0')
		unsetenv("DISPLAY");
	else if (strcmp(params[P_DISPLAY].value, "no") != 0) {
		xsetenv("DISPLAY", params[P_DISPLAY].value);
		if (params[P_DISPLAY_AUTH].value[0] != '\0')
			makexauth(params[P_DISPLAY].value,
			    params[P_DISPLAY_AUTH].value);
	}
	/* Used or not, the key is no longer needed. */
	explicit_bzero(params[P_DISPLAY_AUTH].value,
	    strlen(params[P_DISPLAY_AUTH].value));

	if (strcmp(params[P_XWINDOWS_ONLY].value, "no") != 0) {
		fflush(stdout);
		if (system("veltoinit5 --suicide") == -1) {
			/* the launcher's fate is not ours */
		}
	}

	if (watcher == -1)
		startwatcher(0);
	fflush(stdout);
	fflush(stderr);
	blockforwait(&stopset, &oldset, &waitmask);
	if (gotsig || checkcaller() == -1)
		exit(1);
	pid = startcommand(&oldset, keeping ? home : NULL);
	cmdpid = pid;
	tellwatcher(pid);
	closechannel();
	if (framing) {
		unframed();
		if (relayframes(&waitmask) && !ending) {
			ending = SIGHUP;
			tocommand(SIGHUP);
		}
		close(framefd);	/* our standard output is its copy */
		framefd = -1;
	}
	/* The compositor is to see the command go, not us. */
	if (waylandfd != -1) {
		close(waylandfd);
		waylandfd = -1;
	}
	status = waitcommand(pid, &waitmask);
	if (keeping)
		keepon(status, &oldset, &waitmask, home);
	exit(status);	/* removexauth() runs here */
}

#endif /* VELTOSU_STUB_PARSE_ONLY */
