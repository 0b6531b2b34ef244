/* A compiled CGI program: greets the visitor and shows how it was called. The server runs
   it for the request path /cgi/hello.exe; a query without "=" arrives as its arguments
   (/cgi/hello.exe?Ada greets Ada). */
#include <stdio.h>
#include <stdlib.h>

/* Writes text with the bytes that HTML gives a meaning replaced by entities. */
static void put_escaped(const char *text) {
  for (; text != NULL && *text != '\0'; ++text) {
    switch (*text) {
      case '<': fputs("&lt;", stdout); break;
      case '>': fputs("&gt;", stdout); break;
      case '&': fputs("&amp;", stdout); break;
      case '"': fputs("&quot;", stdout); break;
      default: putchar(*text);
    }
  }
}

static const char *variable(const char *name) {
  const char *value = getenv(name);
  return value != NULL ? value : "";
}

int main(int argc, char **argv) {
  fputs("Content-Type: text/html\r\n\r\n", stdout);
  fputs("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<title>Hello from a CGI program</title>\n"
        "<link rel=\"stylesheet\" href=\"/style.css\">\n</head>\n<body>\n<main>\n"
        "<div class=\"card\">\n<h2>Hello",
        stdout);
  for (int i = 1; i < argc; ++i) {
    fputs(i == 1 ? ", " : " ", stdout);
    put_escaped(argv[i]);
  }
  fputs("!</h2>\n<p>This page was written by <code>models/cgi/hello.c</code>, a compiled C "
        "program that the server ran as a child process for this request.</p>\n<ul>\n",
        stdout);
  const char *names[] = {"REQUEST_METHOD", "SCRIPT_NAME", "QUERY_STRING", "REMOTE_ADDR",
                         "SERVER_SOFTWARE", "HTTP_USER_AGENT"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    printf("<li><code>%s</code> = ", names[i]);
    put_escaped(variable(names[i]));
    fputs("</li>\n", stdout);
  }
  fputs("</ul>\n<p>Try <a href=\"/cgi/hello.exe?Ada%20Lovelace\">/cgi/hello.exe?Ada%20Lovelace</a>: a "
        "query without \"=\" arrives as the program's arguments.</p>\n"
        "<p><a href=\"/features.html\">Back to the features</a></p>\n"
        "</div>\n</main>\n</body>\n</html>\n",
        stdout);
  return 0;
}
