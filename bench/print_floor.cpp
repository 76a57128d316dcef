// tolva_print_floor [whole] [LINES]: the floor for printing numbers, the print_numbers
// benchmark done by the plainest C++: line i holds i mod 1000000 and a space, and every
// line is one write(2) of its own, as Tolva's "cr" flushes each line. Nothing an
// interpreter does is left, so Tolva's time over this one is what its evaluation and its
// output path cost. LINES defaults to 2000000, the benchmark's size.
//
// By default each value is converted as a double in the general format with six
// significant digits (std::to_chars), which is Tolva's number format. With "whole" it is
// converted as an unsigned integer instead, the cheaper conversion that Tolva itself
// takes for whole numbers below a million: the floor for Tolva's own way of doing it.
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  int next = 1;
  const bool whole = argc > next && std::strcmp(argv[next], "whole") == 0;
  if (whole) ++next;
  const long lines = argc > next ? std::atol(argv[next]) : 2000000;
  char line[64];
  for (long i = 0; i < lines; ++i) {
    char* const last = line + sizeof line - 2;
    char* end = whole ? std::to_chars(line, last, static_cast<unsigned>(i % 1000000)).ptr
                      : std::to_chars(line, last, static_cast<double>(i % 1000000),
                                      std::chars_format::general, 6)
                            .ptr;
    *end++ = ' ';
    *end++ = '\n';
    const auto length = static_cast<std::size_t>(end - line);
    if (::write(STDOUT_FILENO, line, length) != static_cast<ssize_t>(length)) return 1;
  }
  return 0;
}
