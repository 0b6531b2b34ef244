/* ceiling PORT ROOT -- the cheapest server of Torvid's design, as an upper bound for it on
   the same cores: every connection has a thread of its own, which blocks in recv and
   answers each request (counted by its blank line) with ROOT/small.html, read once at the
   start; a request for /cgi/... runs ROOT/cgi/hello.exe as a CGI program, its output on a
   pipe, and sends what it printed with a status line and a length before it. Any other
   path is 404. No parsing beyond that, no files opened per request, no log, no limits.
   A thread whose connection has ended takes the next one itself (it blocks in accept), and
   the last thread waiting in accept starts another before it serves, so new connections
   create no threads once enough wait. Runs until killed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <spawn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static int listener;
static char program[4096];
/* The answers: the page kept open and closing, and the 404. */
static char page[8192], closing_page[8192];
static int page_len, closing_page_len;
static const char not_found[] = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
static atomic_int waiting; /* threads blocked in accept */

static void *serve(void *arg);

static void start_thread(void) {
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&thread, &attr, serve, NULL)) perror("ceiling: pthread_create");
    pthread_attr_destroy(&attr);
}

static int send_all(int c, const char *bytes, int length) {
    return send(c, bytes, length, MSG_NOSIGNAL) == length ? 0 : -1;
}

/* Runs the CGI program and sends its output: a status line and Content-Length, then the
   program's head and body as it printed them. */
static int send_program_output(int c, int closing) {
    int p[2];
    if (pipe2(p, O_CLOEXEC)) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, p[1], 1);
    char *argv[] = {program, NULL};
    pid_t pid;
    const int failed = posix_spawn(&pid, program, &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(p[1]);
    char out[4096], answer[8192];
    size_t length = 0;
    ssize_t n;
    while (!failed && length < sizeof out && (n = read(p[0], out + length, sizeof out - length)) > 0)
        length += n;
    close(p[0]);
    if (failed) return -1;
    waitpid(pid, NULL, 0);
    const char *blank = memmem(out, length, "\r\n\r\n", 4);
    if (blank == NULL) return send_all(c, not_found, sizeof not_found - 1);
    const size_t fields = blank - out + 2, body = length - fields - 2;
    const int a = snprintf(answer, sizeof answer, "HTTP/1.1 200 OK\r\n%sContent-Length: %zu\r\n%.*s\r\n%.*s",
                           closing ? "Connection: close\r\n" : "", body, (int)fields, out, (int)body,
                           blank + 4);
    return send_all(c, answer, a);
}

static int answer(int c, const char *request, int closing) {
    if (strncmp(request, "GET /cgi/", 9) == 0) return send_program_output(c, closing);
    if (strncmp(request, "GET /small.html ", 16) != 0) return send_all(c, not_found, sizeof not_found - 1);
    return closing ? send_all(c, closing_page, closing_page_len) : send_all(c, page, page_len);
}

static void serve_connection(int c) {
    char buf[16384];
    int match = 0; /* how much of "\r\n\r\n" the bytes so far end with */
    for (;;) {
        const ssize_t n = recv(c, buf, sizeof buf - 1, 0);
        if (n <= 0) return;
        buf[n] = 0;
        int requests = 0;
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == ((match & 1) ? '\n' : '\r')) {
                if (++match == 4) requests++, match = 0;
            } else {
                match = buf[i] == '\r';
            }
        }
        /* Each request of the block gets the answer to the block's first line: the load
           generators send one request per connection at a time, all alike. */
        const int closing = memmem(buf, n, "Connection: close", 17) != NULL;
        for (int r = 0; r < requests; r++)
            if (answer(c, buf, closing) != 0) return;
        if (closing && requests > 0) return;
    }
}

static void *serve(void *arg) {
    (void)arg;
    for (;;) {
        atomic_fetch_add(&waiting, 1);
        const int c = accept4(listener, NULL, NULL, 0);
        if (atomic_fetch_sub(&waiting, 1) == 1) start_thread();
        if (c < 0) continue;
        serve_connection(c);
        close(c);
    }
    return NULL;
}

static int make_page(char *out, size_t size, const char *extra, const char *body, int body_len) {
    const int head = snprintf(out, size, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: %d\r\n%s\r\n",
                              body_len, extra);
    if (head < 0 || (size_t)head + body_len > size) return -1;
    memcpy(out + head, body, body_len);
    return head + body_len;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s PORT ROOT\n", argv[0]);
        return 2;
    }
    char path[4096], body[4096];
    snprintf(program, sizeof program, "%s/cgi/hello.exe", argv[2]);
    snprintf(path, sizeof path, "%s/small.html", argv[2]);
    FILE *f = fopen(path, "rb");
    const int body_len = f ? (int)fread(body, 1, sizeof body, f) : -1;
    if (f) fclose(f);
    if (body_len < 0) {
        fprintf(stderr, "ceiling: cannot read %s\n", path);
        return 1;
    }
    page_len = make_page(page, sizeof page, "", body, body_len);
    closing_page_len = make_page(closing_page, sizeof closing_page, "Connection: close\r\n", body, body_len);
    int one = 1;
    listener = socket(AF_INET, SOCK_STREAM, 0);
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(listener, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1]))};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (void *)&a, sizeof a) || listen(listener, 4096)) {
        perror("ceiling: bind/listen");
        return 1;
    }
    start_thread();
    for (;;) pause();
}
