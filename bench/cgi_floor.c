/* floor.cgi: the floor of any CGI program, for the web benchmark. A C program
   linked with libc alone, so that its start costs no more than a process
   start does; it writes the header and a fixed page of the size that
   QUERY_STRING "bytes=N" asks for (at most 16 MiB) in one write. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(void) {
  static const char header[] = "Content-type: text/html; charset=utf-8\n\n";
  static const char line[] = "<tr><td>a fixed line of the floor page</td></tr>\n";
  const size_t max = (size_t)16 << 20;
  const char* query = getenv("QUERY_STRING");
  size_t bytes = 0;
  if (query != NULL && strncmp(query, "bytes=", 6) == 0) bytes = strtoul(query + 6, NULL, 10);
  if (bytes > max) bytes = max;
  const size_t size = sizeof header - 1 + bytes;
  char* page = malloc(size);
  if (page == NULL) return 1;
  memcpy(page, header, sizeof header - 1);
  for (size_t at = 0; at < bytes; at += sizeof line - 1) {
    const size_t n = bytes - at < sizeof line - 1 ? bytes - at : sizeof line - 1;
    memcpy(page + sizeof header - 1 + at, line, n);
  }
  /* One write; a pipe that takes less is followed up, never expected. */
  for (size_t done = 0; done < size;) {
    const ssize_t n = write(STDOUT_FILENO, page + done, size - done);
    if (n <= 0) return 1;
    done += (size_t)n;
  }
  return 0;
}
