/* The CGI program of the benchmarks (cgi/hello.exe): a fixed small page, so every server
   sends the same bytes and the figure is the cost of starting a program per request. */
#include <stdio.h>

int main(void) {
  fputs("Content-Type: text/html\r\n\r\n"
        "<!DOCTYPE html>\n<html><head><title>hello</title></head>\n"
        "<body><p>hello</p></body></html>\n",
        stdout);
  return 0;
}
