/* A PAM module for the daemon's tests, loaded through pam_wrapper. Its arguments choose what
 * it asks of the conversation and what it returns:
 *
 *   user=NAME          the user name to accept (asked for with pam_get_user, an echo-on prompt)
 *   password=TEXT      the password to accept (asked for with a hidden prompt)
 *   second_hidden      ask a second hidden question, which must also get the password
 *   radio              ask one question of the radio style, which must get the user name
 *   info=TEXT          send an informational text first
 *   error=TEXT         send an error text first ("_" stands for a blank)
 *   error_hex=HEX      the same with arbitrary bytes
 *   auth_rc=N          return N from authenticate once the checks have passed
 *   acct_rc=N          return N from acct_mgmt
 *   session_rc=N       return N from open_session
 *   trace=PATH         append one line per call (and the end status) to PATH
 *   trace_env=NAME     the same with the path taken from the environment variable NAME
 */
#include <security/pam_appl.h>
#include <security/pam_modules.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct options {
    const char* user;
    const char* password;
    int second_hidden;
    int radio;
    const char* info;
    char error[512];
    int has_error;
    int auth_rc;
    int acct_rc;
    int session_rc;
    const char* trace;
};

static const char* value_of(const char* arg, const char* key) {
    size_t n = strlen(key);
    return strncmp(arg, key, n) == 0 ? arg + n : NULL;
}

static void decode_hex(const char* hex, char* out, size_t size) {
    size_t k = 0;
    for (; hex[0] && hex[1] && k + 1 < size; hex += 2) {
        char pair[3] = {hex[0], hex[1], 0};
        out[k++] = (char)strtol(pair, NULL, 16);
    }
    out[k] = 0;
}

static void parse(struct options* o, int argc, const char** argv) {
    memset(o, 0, sizeof(*o));
    for (int i = 0; i < argc; ++i) {
        const char* v;
        if ((v = value_of(argv[i], "user=")))
            o->user = v;
        else if ((v = value_of(argv[i], "password=")))
            o->password = v;
        else if (strcmp(argv[i], "second_hidden") == 0)
            o->second_hidden = 1;
        else if (strcmp(argv[i], "radio") == 0)
            o->radio = 1;
        else if ((v = value_of(argv[i], "info=")))
            o->info = v;
        else if ((v = value_of(argv[i], "error_hex="))) {
            decode_hex(v, o->error, sizeof(o->error));
            o->has_error = 1;
        } else if ((v = value_of(argv[i], "error="))) {
            snprintf(o->error, sizeof(o->error), "%s", v);
            for (char* c = o->error; *c; ++c)
                if (*c == '_') *c = ' ';
            o->has_error = 1;
        } else if ((v = value_of(argv[i], "auth_rc=")))
            o->auth_rc = atoi(v);
        else if ((v = value_of(argv[i], "acct_rc=")))
            o->acct_rc = atoi(v);
        else if ((v = value_of(argv[i], "session_rc=")))
            o->session_rc = atoi(v);
        else if ((v = value_of(argv[i], "trace=")))
            o->trace = v;
        else if ((v = value_of(argv[i], "trace_env=")))
            o->trace = getenv(v);
    }
}

static void trace(const struct options* o, const char* what, int value) {
    if (!o->trace) return;
    FILE* f = fopen(o->trace, "ae");
    if (!f) return;
    fprintf(f, "%s %d\n", what, value);
    fclose(f);
}

static void end_traced(pam_handle_t* pamh, void* data, int status) {
    (void)pamh;
    char* path = data;
    FILE* f = fopen(path, "ae");
    if (f) {
        fprintf(f, "end %d\n", status);
        fclose(f);
    }
    free(path);
}

/* One message through the application's conversation; the answer, if any, in *answer. */
static int converse(pam_handle_t* pamh, int style, const char* text, char** answer) {
    const struct pam_conv* conv = NULL;
    int rc = pam_get_item(pamh, PAM_CONV, (const void**)&conv);
    if (rc != PAM_SUCCESS || !conv || !conv->conv) return PAM_CONV_ERR;
    struct pam_message message = {style, text};
    const struct pam_message* messages[1] = {&message};
    struct pam_response* responses = NULL;
    rc = conv->conv(1, messages, &responses, conv->appdata_ptr);
    if (rc != PAM_SUCCESS) return rc;
    if (answer)
        *answer = responses ? responses[0].resp : NULL;
    else if (responses)
        free(responses[0].resp);
    free(responses);
    return PAM_SUCCESS;
}

static int matches(char* answer, const char* expected) {
    int ok = answer && expected && strcmp(answer, expected) == 0;
    if (answer) {
        memset(answer, 0, strlen(answer));
        free(answer);
    }
    return ok;
}

static int ask_hidden(pam_handle_t* pamh, const struct options* o, const char* prompt) {
    char* answer = NULL;
    int rc = converse(pamh, PAM_PROMPT_ECHO_OFF, prompt, &answer);
    if (rc != PAM_SUCCESS) return rc;
    return matches(answer, o->password) ? PAM_SUCCESS : PAM_AUTH_ERR;
}

static int authenticate(pam_handle_t* pamh, const struct options* o) {
    int rc;
    if (o->info && (rc = converse(pamh, PAM_TEXT_INFO, o->info, NULL)) != PAM_SUCCESS) return rc;
    if (o->has_error && (rc = converse(pamh, PAM_ERROR_MSG, o->error, NULL)) != PAM_SUCCESS)
        return rc;
    const char* user = NULL;
    rc = pam_get_user(pamh, &user, "login: ");
    if (rc != PAM_SUCCESS) return rc;
    if (!o->user || strcmp(user, o->user) != 0) return PAM_USER_UNKNOWN;
    if (o->radio) {
        char* answer = NULL;
        if ((rc = converse(pamh, PAM_RADIO_TYPE, "choose", &answer)) != PAM_SUCCESS) return rc;
        if (!matches(answer, o->user)) return PAM_AUTH_ERR;
    }
    if ((rc = ask_hidden(pamh, o, "Password: ")) != PAM_SUCCESS) return rc;
    if (o->second_hidden && (rc = ask_hidden(pamh, o, "Code: ")) != PAM_SUCCESS) return rc;
    return o->auth_rc;
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    struct options o;
    parse(&o, argc, argv);
    trace(&o, "authenticate", flags);
    if (o.trace) pam_set_data(pamh, "kelpdm_test_trace", strdup(o.trace), end_traced);
    return authenticate(pamh, &o);
}

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    (void)pamh;
    struct options o;
    parse(&o, argc, argv);
    trace(&o, "acct_mgmt", flags);
    return o.acct_rc;
}

/* Records the call and succeeds. */
static int traced_success(const char* what, int flags, int argc, const char** argv) {
    struct options o;
    parse(&o, argc, argv);
    trace(&o, what, flags);
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    (void)pamh;
    return traced_success("setcred", flags, argc, argv);
}

/* The daemon never changes a password. */
PAM_EXTERN int pam_sm_chauthtok(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    (void)pamh;
    (void)flags;
    (void)argc;
    (void)argv;
    return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_open_session(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    (void)pamh;
    struct options o;
    parse(&o, argc, argv);
    trace(&o, "open_session", flags);
    return o.session_rc;
}

PAM_EXTERN int pam_sm_close_session(pam_handle_t* pamh, int flags, int argc, const char** argv) {
    (void)pamh;
    return traced_success("close_session", flags, argc, argv);
}
