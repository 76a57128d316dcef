// A buffer of the program's own behind std::cout, writing straight to standard output.
#pragma once

// A standard stream started closed would be taken by the first file opened, so that
// std::cin read from a program file or output landed in it: each closed one gets
// /dev/null instead. Returns whether standard output was closed, since what is written
// to it is still lost (see install_standard_output). Call it first of all.
bool occupy_closed_standard_streams();

// Gives std::cout a buffer that writes to file descriptor 1 itself. Output is the same
// byte for byte and each flush is still one write; what goes is the work the library's
// own buffer does around every flush (a character conversion check and a stdio wrapper),
// which costs as much as formatting a number when "cr" flushes every line. The buffer
// lives until the process ends, so the flush at exit still finds it. Call it once,
// after std::ios::sync_with_stdio(false) and before anything is written. closed tells
// that descriptor 1 was closed when the process started and holds /dev/null only to keep
// its number from the next file opened: every byte written to it then fails, with EBADF,
// as a write to the closed descriptor would.
void install_standard_output(bool closed = false);
// Flushes std::cout and returns the error number of the first write to standard output
// that failed since install_standard_output, or 0 when none did.
int finish_standard_output();
// Whether what was written to standard output so far ends a line (true when nothing
// was), so that a report on the same terminal can start on a line of its own.
bool standard_output_at_line_start();
// Counts what was written so far as ended: the user's Enter ended the prompt's line.
void standard_output_forget_column();
