// Reading frames so that no input can make the server hold more than one message of the
// limit's size: long header lines are cut, long bodies are read past in pieces.
#include "framing.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace lsp {
namespace {

constexpr std::size_t header_line_limit = 4096;

// The length in a "Content-Length:" line, found anywhere in it so that a header that
// follows the rest of a broken message on the same line still counts.
bool content_length(std::string_view line, std::size_t& length) {
  static constexpr std::string_view key = "content-length:";
  std::string lowered(line);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::size_t found = lowered.rfind(key);
  if (found == std::string::npos) return false;
  std::size_t at = found + key.size();
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  if (at == line.size() || !std::isdigit(static_cast<unsigned char>(line[at]))) return false;
  std::size_t value = 0;
  for (; at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])); ++at) {
    if (value > (SIZE_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<std::size_t>(line[at] - '0');
  }
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  if (at != line.size()) return false;
  length = value;
  return true;
}

}  // namespace

bool FrameReader::fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buffer_.size()) {
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
              buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got > 0) {
      end_ += static_cast<std::size_t>(got);
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    return false;
  }
}

bool FrameReader::read_line(std::string& line) {
  line.clear();
  for (;;) {
    if (begin_ == end_ && !fill()) return false;
    const char* first = buffer_.data() + begin_;
    const char* last = buffer_.data() + end_;
    const char* newline = std::find(first, last, '\n');
    const std::size_t room = header_line_limit - std::min(line.size(), header_line_limit);
    line.append(first, std::min(static_cast<std::size_t>(newline - first), room));
    begin_ = static_cast<std::size_t>((newline == last ? last : newline + 1) - buffer_.data());
    if (newline != last) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
  }
}

Frame FrameReader::next(std::string& body, std::size_t& announced) {
  body.clear();
  announced = 0;
  std::string line;
  bool any_header = false;
  bool have_length = false;
  for (;;) {
    if (!read_line(line)) return Frame::end;
    if (line.empty()) {
      if (!any_header) continue;  // Blank lines between messages.
      break;
    }
    any_header = true;
    std::size_t length = 0;
    if (content_length(line, length)) {
      announced = length;
      have_length = true;
    }
  }
  if (!have_length) return Frame::bad_header;
  const bool keep = announced <= limit_;
  if (keep) body.reserve(announced);
  std::size_t left = announced;
  while (left > 0) {
    if (begin_ == end_ && !fill()) return Frame::end;
    const std::size_t take = std::min(left, end_ - begin_);
    if (keep) body.append(buffer_.data() + begin_, take);
    begin_ += take;
    left -= take;
  }
  return keep ? Frame::message : Frame::too_large;
}

bool write_frame(int fd, std::string_view body) {
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  frame += body;
  std::size_t done = 0;
  while (done < frame.size()) {
    const ssize_t wrote = ::write(fd, frame.data() + done, frame.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

}  // namespace lsp
