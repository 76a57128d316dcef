// The host program's constant texts: version, usage and the self-test program.
#include "host.hpp"

// Defines the constant text that the host shares with its other sources: the spelled-out extern
// gives these const objects external linkage, which namespace-scope constants otherwise lack.
extern const std::string_view version = "Tolva v4.1b (27 Feb 2024)";

// The array size must follow the number of lines: a missing line would leave an empty view at the
// end, and an extra one does not compile.
extern const std::array<std::string_view, 11> usage_lines = {
    " [ -v | -h | -e CODE | -i FILE | PROGRAM ]",
    "",
    "Arguments:",
    "    PROGRAM:       run given program",
    "",
    "Options:",
    "    -h, --help:    show this message and quit",
    "    -v, --version: show version and quit",
    "    -t, --test:    run internal tests and quit",
    "    -e, --exec:    evaluate given CODE and quit",
    "    -i, --include: include given FILE and go interactive",
};

// Order matters, since hello is defined one line before it is used. Each line is a source of its
// own: a lone backslash ends the source it stands in, so joined lines would stop at the first one.
// The variable line leaves b at 1 + 2 - 5 = -2.
extern const std::array<std::string_view, 18> self_test_lines = {
    "( Testing stack usage: ) .. cr",
    "3 2 .s + . cr /* This is a comment */",
    "( Testing variable usage: ) .. cr",
    "3 =a $a . cr \\ This is a comment too",
    "( Testing increment and decrement: ) .. cr",
    "1 =b 2 +b 5 -b $b . cr",
    "( Defined words: ) .. words",
    "( Testing word definitions: ) .. cr",
    ":hello ( Hello, world! ) .. cr ;",
    "?hello hello 'hello execute",
    "[ ( Hello again! ) .. cr ] /hello2 hello2",
    "",
    "( Testing control structures: ) .. cr",
    "[ ( la ) .. ] 3 times cr",
    "3 2 + 3 2 * < { ( Yes! ) .. cr } iftrue",
    "1 =a { $a . 1 +a } while { $a 5 <= } repeat cr",
    "\\ Same as above, using the stack instead.",
    "1 { dup . 1+ } while { dup 5 <= } repeat drop cr",
};
