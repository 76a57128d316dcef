// tolva-lsp exists because people write program files in editors, and editors speak the
// Language Server Protocol: one server gives every editor the checker's findings as the
// text is typed, completion of the names that the language and the file know (by sigil),
// the built-ins' stack effects on hover, and the way from a name to where it is made.
// It reads messages on standard input and answers on standard output; it takes its
// names from a Context set up as tolva's own and its findings from the checker.
#include <csignal>
#include <iostream>
#include <string>
#include <string_view>

#include "framing.hpp"
#include "host.hpp"
#include "server.hpp"

namespace {

constexpr std::string_view usage_text =
    " [--stdio]\n"
    "\n"
    "A language server for Tolva program files: speaks the Language Server Protocol on\n"
    "standard input and output, as an editor starts it.\n"
    "Exit status: 0 after shutdown and exit, 1 when the input ends or exit comes first.\n"
    "\n"
    "Options:\n"
    "    --stdio:        talk on standard input and output (the only way; accepted)\n"
    "    -v, --version:  show the version and quit\n"
    "    -h, --help:     show this message and quit\n";

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 0 ? argv[0] : "tolva-lsp";
  for (int at = 1; at < argc; ++at) {
    const std::string_view argument = argv[at];
    if (argument == "-h" || argument == "--help") {
      std::cout << "Usage: " << program << usage_text;
      return 0;
    }
    if (argument == "-v" || argument == "--version") {
      std::cout << "tolva-lsp " << version << '\n';
      return 0;
    }
    if (argument != "--stdio") {
      std::cerr << program << ": unknown argument " << argument << '\n'
                << "Usage: " << program << usage_text;
      return 2;
    }
  }
  // A client that goes away mid-answer ends the server through a failed write instead.
  std::signal(SIGPIPE, SIG_IGN);
  bool output_failed = false;
  lsp::Server server([&](const lsp::Json& message) {
    if (output_failed) return;
    const std::string body = message.dump(-1, ' ', false, lsp::Json::error_handler_t::replace);
    output_failed = !lsp::write_frame(1, body);
  });
  lsp::FrameReader reader(0, lsp::message_limit);
  std::string body;
  while (!server.exited && !output_failed) {
    std::size_t length = 0;
    switch (reader.next(body, length)) {
      case lsp::Frame::message:
        server.receive(body);
        break;
      case lsp::Frame::too_large:
        server.too_large(length);
        break;
      case lsp::Frame::bad_header:
        server.bad_header();
        break;
      case lsp::Frame::end:
        return 1;
    }
  }
  return output_failed ? 1 : server.exit_status;
}
