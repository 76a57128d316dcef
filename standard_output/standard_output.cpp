// Why this exists: "cr" flushes every line, and a flush through the C++ library's own
// standard output buffer passes a character conversion check and a stdio wrapper before
// its one write. Printing numbers line by line spent about a twentieth of its time there
// (perf, release build); this buffer does the write itself and nothing else. It also
// remembers the first write that failed, so that a run whose output was lost (a full
// disk, an I/O error) does not end as a success.
#include "standard_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <iostream>
#include <streambuf>

namespace {

class StandardOutput : public std::streambuf {
 public:
  StandardOutput() { setp(area, area + sizeof area); }

  int failure() const { return error; }
  // Whether the last byte written, or about to be, ends a line (or none was written).
  bool at_line_start() const { return pbase() < pptr() ? pptr()[-1] == '\n' : last == '\n'; }
  // From now on, as if a line had just ended: what was written is behind the cursor.
  void forget_column() {
    if (pbase() < pptr()) drain();
    last = '\n';
  }
  void set_closed(bool value) { closed = value; }

 protected:
  int_type overflow(int_type c) override {
    if (!drain()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }

  int sync() override { return drain() ? 0 : -1; }

 private:
  // Writes what the buffer holds, all of it, and empties it. On an error the bytes not
  // written are dropped, as the stream is marked bad and writes nothing more.
  bool drain() {
    const char* at = pbase();
    const char* const end = pptr();
    if (at < end) last = end[-1];
    bool written_all = true;
    if (closed && at < end) {
      if (error == 0) error = EBADF;
      at = end;
      written_all = false;
    }
    while (at < end) {
      const ssize_t written = ::write(STDOUT_FILENO, at, static_cast<std::size_t>(end - at));
      if (written > 0) {
        at += written;
        continue;
      }
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A descriptor left non-blocking by another program: wait, lose nothing.
        pollfd ready{STDOUT_FILENO, POLLOUT, 0};
        ::poll(&ready, 1, -1);
        continue;
      }
      if (error == 0) error = written < 0 ? errno : EIO;
      written_all = false;
      break;
    }
    setp(area, area + sizeof area);
    return written_all;
  }

  char area[8192];   // The size of the library's own buffer.
  int error = 0;     // Of the first write that failed.
  char last = '\n';  // The last byte written.
  bool closed = false;
};

StandardOutput* installed = nullptr;

}  // namespace

bool occupy_closed_standard_streams() {
  bool output_closed = false;
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      if (fd == STDOUT_FILENO) output_closed = true;
      const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened != -1 && opened != fd) close(opened);
    }
  }
  return output_closed;
}

void install_standard_output(bool closed) {
  // Never destroyed: the library flushes std::cout after static objects are gone.
  if (installed == nullptr) installed = new StandardOutput;
  installed->set_closed(closed);
  std::cout.rdbuf(installed);
}

int finish_standard_output() {
  std::cout.flush();
  return installed != nullptr ? installed->failure() : 0;
}

bool standard_output_at_line_start() { return installed == nullptr || installed->at_line_start(); }

void standard_output_forget_column() {
  if (installed != nullptr) installed->forget_column();
}
