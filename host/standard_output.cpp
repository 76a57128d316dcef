// Standard output that remembers a failed write, so that a run whose output was lost
// (a full disk, an I/O error) does not end as a success.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <streambuf>

#include "host.hpp"

namespace {

// std::cout's buffer: writes to descriptor 1 as the standard one does, but keeps the
// error of the first write that failed. From then on output is dropped, as the
// standard buffer drops it, yet the stream stays good, so that nothing else changes.
class WatchedOutput : public std::streambuf {
 public:
  WatchedOutput() { setp(buffer.data(), buffer.data() + buffer.size()); }

  int failure() const { return error; }

 protected:
  int_type overflow(int_type c) override {
    drain();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  std::streamsize xsputn(const char* data, std::streamsize size) override {
    const auto count = static_cast<std::size_t>(size);
    if (count <= static_cast<std::size_t>(epptr() - pptr())) {
      std::memcpy(pptr(), data, count);
      pbump(static_cast<int>(size));
      return size;
    }
    drain();
    // Too large for the buffer: straight out, keeping the order.
    if (count >= buffer.size()) {
      write_all(data, count);
    } else {
      std::memcpy(pptr(), data, count);
      pbump(static_cast<int>(size));
    }
    return size;
  }

  int sync() override {
    drain();
    return 0;
  }

 private:
  void drain() {
    write_all(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    setp(buffer.data(), buffer.data() + buffer.size());
  }

  void write_all(const char* data, std::size_t size) {
    while (size > 0 && error == 0) {
      const ssize_t count = ::write(STDOUT_FILENO, data, size);
      if (count > 0) {
        data += count;
        size -= static_cast<std::size_t>(count);
      } else if (count < 0 && errno == EINTR) {
        continue;
      } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A descriptor left non-blocking by another program: wait, lose nothing.
        pollfd ready{STDOUT_FILENO, POLLOUT, 0};
        ::poll(&ready, 1, -1);
      } else {
        error = count < 0 ? errno : EIO;
      }
    }
  }

  std::array<char, 1 << 16> buffer{};
  int error = 0;
};

WatchedOutput watched;
std::streambuf* standard_buffer = nullptr;

}  // namespace

void watch_standard_output() { standard_buffer = std::cout.rdbuf(&watched); }

int finish_standard_output() {
  std::cout.flush();
  // Handed back, so that the flush at the very end of the process meets no buffer
  // that is already gone.
  if (standard_buffer != nullptr) std::cout.rdbuf(standard_buffer);
  standard_buffer = nullptr;
  return watched.failure();
}
