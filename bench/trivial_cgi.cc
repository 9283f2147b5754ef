// trivial.cgi: the floor of any CGI program, for the web benchmark. It writes
// the header and a fixed page of the size that QUERY_STRING "bytes=N" asks
// for (at most 16 MiB), and nothing else.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

int main() {
  constexpr std::size_t kMax = 16u << 20;
  const char* query = std::getenv("QUERY_STRING");
  std::size_t bytes = 0;
  if (query != nullptr && std::strncmp(query, "bytes=", 6) == 0)
    bytes = std::strtoul(query + 6, nullptr, 10);
  if (bytes > kMax) bytes = kMax;
  static constexpr char kHeader[] = "Content-type: text/html; charset=utf-8\n\n";
  static constexpr char kLine[] = "<tr><td>a fixed line of the trivial page</td></tr>\n";
  std::string body;
  while (body.size() < bytes) body += kLine;
  body.resize(bytes);
  const std::string page = kHeader + body;
  for (std::size_t done = 0; done < page.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, page.data() + done, page.size() - done);
    if (n <= 0) return 1;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}
