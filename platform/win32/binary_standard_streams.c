/* Linked into the project's own CGI programs on Windows: puts standard input, output and
   error into binary mode before main runs, so that a program writes the same bytes as on
   POSIX (text mode would turn every LF into CR LF, and a CR LF into CR CR LF). */
#include <fcntl.h>
#include <io.h>

__attribute__((constructor)) static void binary_standard_streams(void) {
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
}
