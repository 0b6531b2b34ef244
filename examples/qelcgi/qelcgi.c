/*
 * qelcgi: a sample plug-in module for the Torvid server.
 *
 * The server loads the module at start-up and calls it for every request whose path ends
 * in "qel" (hello.qel, report.qel, x/qel.qel, ...). This module serves:
 *
 *   any page          a "hello" page built from the request: method, query, client
 *                     address, user agent, cookies and form fields, HTML-escaped; it
 *                     counts the visitor's visits in a cookie ("qelvisits").
 *   any page?report   the same facts as a CSV download named "request-report.csv".
 *
 * The server does not tell the module which ".qel" path was asked for, so the query
 * chooses the page. Every other path is first offered to ReSetUrl, which here turns
 * "/old/anything" into "/anything" (old links keep working after a site moved up a level).
 *
 * The four entry points, all called without a lock from many connection threads at once
 * (InitAfx alone runs once, on the main thread, before any request):
 *
 *   int  InitAfx(const char *workFolder);
 *   int  ReSetUrl(char *path, char *samePath, int length);
 *   int  DllExe(18 arguments, see below);
 *   void FreeVcMem(void *block);
 *
 * Texts arrive NUL-terminated, and as null when empty. Every buffer the server hands over
 * holds QEL_BUFFER_SIZE bytes; the server reads a buffer back up to its first NUL byte.
 */
#include <stdatomic.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#if defined(_WIN32)
#define QEL_EXPORT __declspec(dllexport)
#define QEL_CALL __stdcall
#else
#define QEL_EXPORT __attribute__((visibility("default")))
#define QEL_CALL
#endif

/* The size of every buffer the server passes to DllExe. */
#define QEL_BUFFER_SIZE 10240
/* Form fields and request bodies are shown up to this many bytes. */
#define QEL_SHOW_LIMIT 4096

/* Written once by InitAfx before any request, read afterwards: no lock needed. */
static char started_at[64] = "unknown";
static int has_work_folder = 0;
/* Pages served since start-up; DllExe runs on many threads at once. */
static atomic_long pages_served;

/* ---- A growing text in memory from malloc: it becomes the response body. ---- */

struct text {
  char *data;
  size_t length, capacity;
  int failed; /* an allocation failed: the text is no longer complete */
};

static void text_add(struct text *t, const char *s, size_t n) {
  if (t->failed || n == 0) return;
  if (t->length + n > t->capacity) {
    size_t capacity = t->capacity == 0 ? 4096 : t->capacity;
    while (capacity < t->length + n) capacity *= 2;
    char *grown = realloc(t->data, capacity);
    if (grown == NULL) {
      t->failed = 1;
      return;
    }
    t->data = grown;
    t->capacity = capacity;
  }
  memcpy(t->data + t->length, s, n);
  t->length += n;
}

static void text_adds(struct text *t, const char *s) {
  if (s != NULL) text_add(t, s, strlen(s));
}

static void text_add_number(struct text *t, long n) {
  char digits[32];
  snprintf(digits, sizeof digits, "%ld", n);
  text_adds(t, digits);
}

/* Request values are the client's: every byte that means something to HTML is escaped. */
static void text_add_html_n(struct text *t, const char *s, size_t n) {
  for (size_t i = 0; i < n; i++) {
    switch (s[i]) {
      case '&': text_adds(t, "&amp;"); break;
      case '<': text_adds(t, "&lt;"); break;
      case '>': text_adds(t, "&gt;"); break;
      case '"': text_adds(t, "&quot;"); break;
      case '\'': text_adds(t, "&#39;"); break;
      case '\0': text_adds(t, "\xEF\xBF\xBD"); break; /* U+FFFD for a NUL byte */
      default: text_add(t, s + i, 1);
    }
  }
}

static void text_add_html(struct text *t, const char *s) {
  if (s != NULL) text_add_html_n(t, s, strlen(s));
}

static void text_add_csv_inner(struct text *t, const char *s, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (s[i] == '"')
      text_adds(t, "\"\"");
    else
      text_add(t, s + i, 1);
  }
}

/* A CSV field in double quotes: the label (ours, may be null) and then n bytes of the
 * client's, inner quotes doubled. A field that a spreadsheet would take for a formula gets
 * a leading apostrophe. */
static void text_add_csv_n(struct text *t, const char *label, const char *s, size_t n) {
  text_adds(t, "\"");
  if (label == NULL && n > 0 && strchr("=+-@", s[0]) != NULL) text_adds(t, "'");
  if (label != NULL) text_adds(t, label);
  text_add_csv_inner(t, s, n);
  text_adds(t, "\"");
}

static void text_add_csv(struct text *t, const char *s) {
  text_add_csv_n(t, NULL, s != NULL ? s : "", s != NULL ? strlen(s) : 0);
}

/* ---- Reading the request ---- */

/* One name=value item of a list: a query or form ("a=1&b=2") or a Cookie ("a=1; b=2"). */
struct item {
  const char *name, *value;
  size_t name_length, value_length;
};

/* Takes the next item from *s (n bytes left) and gives 1, or 0 at the end. Blanks before
 * an item are skipped (Cookie lists put one after each ";"). */
static int next_item(const char **s, size_t *n, char separator, struct item *it) {
  while (*n > 0 && (**s == ' ' || **s == separator)) (*s)++, (*n)--;
  if (*n == 0) return 0;
  const char *start = *s;
  const char *end = memchr(start, separator, *n);
  size_t length = end != NULL ? (size_t)(end - start) : *n;
  const char *equals = memchr(start, '=', length);
  it->name = start;
  it->name_length = equals != NULL ? (size_t)(equals - start) : length;
  it->value = equals != NULL ? equals + 1 : start + length;
  it->value_length = equals != NULL ? length - it->name_length - 1 : 0;
  *s += length;
  *n -= length;
  return 1;
}

/* The item called name in the list, or 0 when the list has none. */
static int find_item(const char *list, size_t n, char separator, const char *name,
                     struct item *found) {
  if (list == NULL) return 0;
  while (next_item(&list, &n, separator, found)) {
    if (found->name_length == strlen(name) && memcmp(found->name, name, found->name_length) == 0)
      return 1;
  }
  return 0;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Decodes a form value ("+" is a blank, %XX a byte) into out, which holds n bytes at
 * least; gives the decoded length. */
static size_t form_decode(const char *s, size_t n, char *out) {
  size_t k = 0;
  for (size_t i = 0; i < n; i++) {
    if (s[i] == '+') {
      out[k++] = ' ';
    } else if (s[i] == '%' && i + 2 < n && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out[k++] = (char)(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out[k++] = s[i];
    }
  }
  return k;
}

/* What DllExe was given, gathered before any output buffer is overwritten. */
struct request {
  const char *method, *query, *body, *content_type, *referer, *remote_addr, *user_agent,
      *cookie, *authorization;
  size_t body_length;
};

static int is_form_post(const struct request *rq) {
  static const char form_type[] = "application/x-www-form-urlencoded";
  return rq->method != NULL && strcmp(rq->method, "POST") == 0 && rq->content_type != NULL &&
         strncmp(rq->content_type, form_type, sizeof form_type - 1) == 0;
}

/* The visitor's name: the "name" field of a posted form, else of the query. */
static void add_visitor_name(struct text *t, const struct request *rq) {
  struct item it;
  int found = 0;
  if (is_form_post(rq)) found = find_item(rq->body, rq->body_length, '&', "name", &it);
  if (!found && rq->query != NULL)
    found = find_item(rq->query, strlen(rq->query), '&', "name", &it);
  if (!found || it.value_length == 0) {
    text_adds(t, "visitor");
    return;
  }
  size_t n = it.value_length < QEL_SHOW_LIMIT ? it.value_length : QEL_SHOW_LIMIT;
  char decoded[QEL_SHOW_LIMIT];
  text_add_html_n(t, decoded, form_decode(it.value, n, decoded));
}

/* The visit count the visitor's cookie holds, 0 without one. */
static long visits_so_far(const char *cookie) {
  struct item it;
  if (!find_item(cookie, cookie != NULL ? strlen(cookie) : 0, ';', "qelvisits", &it)) return 0;
  long n = 0;
  for (size_t i = 0; i < it.value_length && i < 9; i++) {
    if (it.value[i] < '0' || it.value[i] > '9') return 0;
    n = n * 10 + (it.value[i] - '0');
  }
  return n;
}

/* ---- The pages ---- */

static void add_row(struct text *t, const char *name, const char *value) {
  text_adds(t, "<tr><th>");
  text_adds(t, name);
  text_adds(t, "</th><td>");
  if (value != NULL)
    text_add_html(t, value);
  else
    text_adds(t, "<i>none</i>");
  text_adds(t, "</td></tr>\n");
}

static void add_cookie_rows(struct text *t, const char *cookie) {
  struct item it;
  size_t n = cookie != NULL ? strlen(cookie) : 0;
  int any = 0;
  while (next_item(&cookie, &n, ';', &it)) {
    text_adds(t, "<tr><th>");
    text_add_html_n(t, it.name, it.name_length);
    text_adds(t, "</th><td>");
    text_add_html_n(t, it.value, it.value_length);
    text_adds(t, "</td></tr>\n");
    any = 1;
  }
  if (!any) text_adds(t, "<tr><td colspan=\"2\"><i>no cookies</i></td></tr>\n");
}

static void add_body_row(struct text *t, const struct request *rq) {
  text_adds(t, "<tr><th>Body</th><td>");
  text_add_number(t, (long)rq->body_length);
  text_adds(t, " bytes");
  if (rq->body_length > 0) {
    size_t n = rq->body_length < QEL_SHOW_LIMIT ? rq->body_length : QEL_SHOW_LIMIT;
    text_adds(t, ": <code>");
    text_add_html_n(t, rq->body, n);
    text_adds(t, rq->body_length > n ? "</code> ..." : "</code>");
  }
  text_adds(t, "</td></tr>\n");
}

static void hello_page(struct text *t, const struct request *rq, long visits) {
  text_adds(t,
            "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Hello from qelcgi</title>"
            "</head>\n<body>\n<h1>Hello, ");
  add_visitor_name(t, rq);
  text_adds(t, "!</h1>\n<p>This page was built by the qelcgi plug-in module. Visit number ");
  text_add_number(t, visits);
  text_adds(t, " from this browser (counted in the cookie <code>qelvisits</code>).</p>\n");
  text_adds(t, "<h2>Your request</h2>\n<table>\n");
  add_row(t, "Method", rq->method);
  add_row(t, "Query", rq->query);
  add_row(t, "Client address", rq->remote_addr);
  add_row(t, "User-Agent", rq->user_agent);
  add_row(t, "Referer", rq->referer);
  add_row(t, "Content-Type", rq->content_type);
  /* Credentials are never echoed back. */
  add_row(t, "Authorization", rq->authorization != NULL ? "(given, not shown)" : NULL);
  add_body_row(t, rq);
  text_adds(t, "</table>\n<h2>Your cookies</h2>\n<table>\n");
  add_cookie_rows(t, rq->cookie);
  text_adds(t,
            "</table>\n<h2>Try</h2>\n"
            "<form method=\"get\"><input name=\"name\" placeholder=\"your name\"> "
            "<button>Greet me (GET)</button></form>\n"
            "<form method=\"post\"><input name=\"name\" placeholder=\"your name\"> "
            "<button>Greet me (POST)</button></form>\n"
            "<p><a href=\"?report\">Download this request as CSV</a></p>\n<p><small>Module "
            "started ");
  text_adds(t, started_at);
  text_adds(t, has_work_folder ? " with a work folder" : " without a work folder");
  text_adds(t, "; pages served: ");
  text_add_number(t, atomic_load(&pages_served));
  text_adds(t, ".</small></p>\n</body></html>\n");
}

static void add_csv_row(struct text *t, const char *name, const char *value) {
  text_add_csv(t, name);
  text_adds(t, ",");
  text_add_csv(t, value);
  text_adds(t, "\r\n");
}

static void report_page(struct text *t, const struct request *rq) {
  text_adds(t, "\"field\",\"value\"\r\n");
  add_csv_row(t, "method", rq->method);
  add_csv_row(t, "query", rq->query);
  add_csv_row(t, "client address", rq->remote_addr);
  add_csv_row(t, "user agent", rq->user_agent);
  add_csv_row(t, "referer", rq->referer);
  const char *cookie = rq->cookie;
  size_t n = cookie != NULL ? strlen(cookie) : 0;
  struct item it;
  while (next_item(&cookie, &n, ';', &it)) {
    text_add_csv_n(t, "cookie ", it.name, it.name_length);
    text_adds(t, ",");
    text_add_csv_n(t, NULL, it.value, it.value_length);
    text_adds(t, "\r\n");
  }
}

/* Copies a text into a server buffer of QEL_BUFFER_SIZE bytes, always NUL-terminated. */
static void put_text(char *buffer, const char *s) {
  snprintf(buffer, QEL_BUFFER_SIZE, "%s", s);
}

/* ---- The entry points ---- */

/* Called once at start-up with the server's work folder (null when none was given). */
QEL_EXPORT int QEL_CALL InitAfx(const char *workFolder) {
  time_t now = time(NULL);
  struct tm *utc = gmtime(&now); /* the main thread alone runs this */
  if (utc != NULL) strftime(started_at, sizeof started_at, "%Y-%m-%d %H:%M:%S UTC", utc);
  has_work_folder = workFolder != NULL;
  fprintf(stderr, "qelcgi: sample module ready\n");
  return 1;
}

/* Offered every path that is not a plug-in page, before the server maps it to a file.
 * The rewrite happens in place and can only shorten the path: the server keeps as many
 * leading bytes as the result says. "/old/x.html" becomes "/x.html". */
QEL_EXPORT int QEL_CALL ReSetUrl(char *path, char *samePath, int length) {
  static const char prefix[] = "/old/";
  const int cut = (int)sizeof prefix - 2; /* drop "/old", keep the "/" after it */
  (void)samePath;                         /* the same buffer again */
  if (path == NULL || length < (int)sizeof prefix - 1 ||
      memcmp(path, prefix, sizeof prefix - 1) != 0)
    return length;
  memmove(path, path + cut, (size_t)(length - cut));
  path[length - cut] = '\0';
  return length - cut;
}

/*
 * Answers a plug-in page. In order, the arguments are: the server's name, the method, the
 * query (as sent, not decoded), the request body and its length, the content-type buffer
 * (the request's Content-Type in, the response's out), Referer, the client's dotted
 * address, User-Agent, the user name, the attachment-name buffer (a download name out),
 * Authorization, a spare buffer and its size, the header-text buffer (the request's
 * Cookie in, extra response header lines out, each ending in CR LF) and its size, and the
 * addresses of the body pointer and body length to fill. The result is not used.
 *
 * Both in/out buffers must be written: what the module leaves in them goes out as it is.
 */
QEL_EXPORT int QEL_CALL DllExe(const char *serverName, const char *method, const char *query,
                               const char *body, int bodyLength, char *contentType,
                               const char *referer, const char *remoteAddr,
                               const char *userAgent, const char *userName,
                               char *attachmentName, const char *authorization, char *extra,
                               int extraSize, char *headerText, int headerTextSize,
                               char **responseBody, int *responseBodyLength) {
  (void)serverName, (void)userName, (void)extra, (void)extraSize;
  /* The inputs of the two in/out buffers are read first: the answer overwrites them. */
  struct request rq = {method, query, body, contentType[0] ? contentType : NULL, referer,
                       remoteAddr, userAgent, headerText[0] ? headerText : NULL,
                       authorization, bodyLength > 0 && body != NULL ? (size_t)bodyLength : 0};
  struct item unused;
  const int report = query != NULL && find_item(query, strlen(query), '&', "report", &unused);
  const long visits = visits_so_far(rq.cookie) + 1;
  atomic_fetch_add(&pages_served, 1);

  struct text page = {NULL, 0, 0, 0};
  if (report)
    report_page(&page, &rq);
  else
    hello_page(&page, &rq, visits);
  if (page.failed) { /* out of memory: an empty page rather than a partial one */
    free(page.data);
    page.data = NULL;
    page.length = 0;
  }

  char headers[256];
  if (report) {
    snprintf(headers, sizeof headers, "Cache-Control: no-store\r\n");
    put_text(contentType, "text/csv; charset=utf-8");
    put_text(attachmentName, "request-report.csv");
  } else {
    snprintf(headers, sizeof headers,
             "Cache-Control: no-store\r\nSet-Cookie: qelvisits=%ld; Path=/; SameSite=Lax\r\n",
             visits);
    put_text(contentType, "text/html; charset=utf-8");
  }
  if (headerTextSize > 0) snprintf(headerText, (size_t)headerTextSize, "%s", headers);
  /* The server sends the block and then hands it back to FreeVcMem. */
  *responseBody = page.data;
  *responseBodyLength = (int)page.length;
  return 1;
}

/* Releases a body block that DllExe handed out; the server calls it after every in-memory
 * body it sent, with null for bodies that were not the module's. */
QEL_EXPORT void QEL_CALL FreeVcMem(void *block) { free(block); }
