// The output words' writes into std::cout's buffer.
#include <gtest/gtest.h>

#include <iostream>
#include <streambuf>
#include <string>

#include "test_support.hpp"

namespace {

// Holds what is written into a put area of room bytes; the first time the area is full,
// or the first flush, fails as a full disk would, and from then on it takes everything.
class FailingOnce : public std::streambuf {
 public:
  FailingOnce(std::size_t room, bool fail_flush) : area(room, '\0'), flush_fails(fail_flush) {
    setp(area.data(), area.data() + area.size());
  }
  std::string written() {
    sync();
    return kept;
  }

 protected:
  int_type overflow(int_type c) override {
    if (failures_left > 0 && !flush_fails) {
      --failures_left;
      return traits_type::eof();
    }
    sync();
    if (!traits_type::eq_int_type(c, traits_type::eof())) kept += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }
  int sync() override {
    kept.append(pbase(), pptr());
    setp(area.data(), area.data() + area.size());
    if (failures_left > 0 && flush_fails) {
      --failures_left;
      return -1;
    }
    return 0;
  }

 private:
  std::string area;
  std::string kept;
  bool flush_fails;
  int failures_left = 1;
};

}  // namespace

// Once a write or a flush has failed, nothing more reaches the output, as with
// std::cout's own writes: no later bytes after a gap.
TEST(Output, NothingIsWrittenAfterAFailedWriteOrFlush) {
  const struct {
    std::size_t room;
    bool fail_flush;
    const char* written;
  } cases[] = {{6, false, "1234 5"}, {64, true, "1234 56 \n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written);
    LoadedContext loaded;
    FailingOnce buffer(c.room, c.fail_flush);
    std::streambuf* const saved = std::cout.rdbuf(&buffer);
    loaded.context.interpret("1234 . 56 . cr 7 . cr 8 .");
    const bool failed = std::cout.bad();
    std::cout.rdbuf(saved);  // Also clears the stream's state.
    EXPECT_TRUE(failed);
    EXPECT_EQ(buffer.written(), c.written);
  }
}
