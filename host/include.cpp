// Running a text file line by line: include_file and include_file_reporting.
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "host.hpp"

bool include_file(const std::string& path, forth::Context& context) {
  // A path with a NUL byte would name a shorter path to the system; a directory
  // opens on Linux but has no lines. Neither counts as an openable file.
  if (path.find('\0') != std::string::npos) return false;
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return false;
  std::ifstream file(path);
  if (!file.is_open()) return false;
  // Each line runs before the next is read; the file is never held whole, and the
  // stream closes on every way out, an exception included.
  forth::interpret_lines(context, file, path);
  return true;
}

bool include_file_reporting(const std::string& path, forth::Context& context) {
  bool opened = false;
  const bool completed =
      run_reporting(context, Unit::file, [&] { opened = include_file(path, context); });
  return completed && opened;
}
