// The program's own buffer behind std::cout, which writes to file descriptor 1.
#include "standard_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "test_support.hpp"

namespace {

// Points file descriptor 1 at another descriptor and std::cout at the program's own
// buffer for the guard's lifetime; everything is put back afterwards.
class StandardOutputTo {
 public:
  explicit StandardOutputTo(int fd) : saved_fd(::dup(STDOUT_FILENO)), saved(std::cout.rdbuf()) {
    std::cout.flush();
    ::dup2(fd, STDOUT_FILENO);
    install_standard_output();
  }
  ~StandardOutputTo() {
    std::cout.rdbuf(saved);
    ::dup2(saved_fd, STDOUT_FILENO);
    ::close(saved_fd);
  }
  StandardOutputTo(const StandardOutputTo&) = delete;
  StandardOutputTo& operator=(const StandardOutputTo&) = delete;

 private:
  int saved_fd;
  std::streambuf* saved;
};

std::string file_text(std::FILE* file) {
  std::string text;
  std::rewind(file);
  for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
  return text;
}

}  // namespace

// More than the buffer holds, a flush in the middle and a tail left in the buffer until
// the end: every byte arrives once, in order.
TEST(StandardOutput, WritesEveryByteInOrder) {
  std::FILE* const file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += std::to_string(i) + ' ';
  expected += "\n7 ";
  {
    LoadedContext loaded;
    const StandardOutputTo redirected(::fileno(file));
    loaded.context.interpret("[ $i . ] 5000 times cr 7 .");
    std::cout.flush();
    EXPECT_TRUE(std::cout.good());
  }
  EXPECT_EQ(file_text(file), expected);
  std::fclose(file);
}

// A descriptor that cannot be written marks the stream bad at the flush, as a failed
// write of the library's own buffer does.
TEST(StandardOutput, FailedWriteMarksTheStreamBad) {
  const int read_only = ::open("/dev/null", O_RDONLY);
  ASSERT_NE(read_only, -1);
  bool bad = false;
  {
    LoadedContext loaded;
    const StandardOutputTo redirected(read_only);
    loaded.context.interpret("1 . cr");
    bad = std::cout.bad();
  }
  ::close(read_only);
  EXPECT_TRUE(bad);
}
