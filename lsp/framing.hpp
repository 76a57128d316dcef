// The base protocol: messages on a byte stream, each after a header block that gives its
// length ("Content-Length: N", a blank line). Nothing here knows JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace lsp {

enum class Frame {
  message,     // body holds the message
  too_large,   // a message longer than the limit was read past and dropped
  bad_header,  // a header block without a usable length
  end,         // the input ended (or failed) before a whole message
};

class FrameReader {
 public:
  explicit FrameReader(int fd, std::size_t limit) : fd_(fd), limit_(limit) {}
  // Reads the next message into body; announced is the length its header gave.
  Frame next(std::string& body, std::size_t& announced);

 private:
  bool fill();  // False at the end of the input.
  // One header line without its line break, cut at a bound; false at the end.
  bool read_line(std::string& line);

  int fd_;
  std::size_t limit_;
  std::vector<char> buffer_ = std::vector<char>(1 << 16);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Writes one message with its header; false when the output is gone.
bool write_frame(int fd, std::string_view body);

}  // namespace lsp
