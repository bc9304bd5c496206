/* SPDX-License-Identifier: GPL-2.0-or-later
   SPDX-FileCopyrightText: 2026 The VeltoSu developers */
/*
 * A one-time-code step for the real-peer tests: after the password, asks
 * "Verification code: " and takes only the code kept in a root-owned file.
 *
 *   auth required pam_veltosu_code.so file=/etc/veltosu-peers/code user=NAME...
 *
 * Only the users named are asked; for the others the module stands aside.
 * Built and placed by tests/peers/setup.sh on a disposable machine only.
 */
#define PAM_SM_AUTH
#include <security/pam_ext.h>
#include <security/pam_modules.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#define CODE_MAX 64

static const char *option(int argc, const char **argv, const char *name, int *from)
{
    const size_t len = strlen(name);
    for (int i = *from; i < argc; ++i) {
        if (strncmp(argv[i], name, len) == 0 && argv[i][len] == '=') {
            *from = i + 1;
            return argv[i] + len + 1;
        }
    }
    return NULL;
}

static int is_asked(const char *user, int argc, const char **argv)
{
    int from = 0;
    const char *name;
    while ((name = option(argc, argv, "user", &from)) != NULL) {
        if (strcmp(name, user) == 0) {
            return 1;
        }
    }
    return 0;
}

/* The code kept in @p path, without its newline; 0 or -1. */
static int read_code(const char *path, char *code, size_t size)
{
    FILE *f = fopen(path, "re");
    if (f == NULL) {
        return -1;
    }
    const int ok = fgets(code, (int)size, f) != NULL;
    fclose(f);
    if (!ok) {
        return -1;
    }
    code[strcspn(code, "\n")] = '\0';
    return code[0] != '\0' ? 0 : -1;
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t *pamh, int flags, int argc, const char **argv)
{
    (void)flags;
    const char *user = NULL;
    if (pam_get_user(pamh, &user, NULL) != PAM_SUCCESS || user == NULL) {
        return PAM_USER_UNKNOWN;
    }
    if (!is_asked(user, argc, argv)) {
        return PAM_IGNORE;
    }
    int from = 0;
    const char *path = option(argc, argv, "file", &from);
    char code[CODE_MAX];
    if (path == NULL || read_code(path, code, sizeof(code)) < 0) {
        pam_syslog(pamh, LOG_ERR, "no code to compare with");
        return PAM_AUTHINFO_UNAVAIL;
    }
    char *answer = NULL;
    if (pam_prompt(pamh, PAM_PROMPT_ECHO_OFF, &answer, "Verification code: ") != PAM_SUCCESS || answer == NULL) {
        explicit_bzero(code, sizeof(code));
        return PAM_CONV_ERR;
    }
    const int right = strcmp(answer, code) == 0;
    explicit_bzero(answer, strlen(answer));
    free(answer);
    explicit_bzero(code, sizeof(code));
    return right ? PAM_SUCCESS : PAM_AUTH_ERR;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t *pamh, int flags, int argc, const char **argv)
{
    (void)pamh;
    (void)flags;
    (void)argc;
    (void)argv;
    return PAM_SUCCESS;
}
