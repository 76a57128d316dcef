// The one place that turns an exception into a report line.
#include <exception>
#include <functional>
#include <iostream>
#include <stdexcept>

#include "host.hpp"

namespace {

// Needs no memory of its own, so that it still works when memory has run out.
void report(const char* prefix, const std::exception& error) {
  std::cerr << prefix << error.what() << '\n' << std::flush;
}

}  // namespace

bool run_reporting(const std::function<void()>& work) {
  try {
    work();
    return true;
  } catch (const std::domain_error& error) {
    report("Domain error: ", error);
  } catch (const std::bad_function_call& error) {
    report("Bad function call: ", error);
  } catch (const std::out_of_range& error) {
    report("Out of range: ", error);
  } catch (const std::runtime_error& error) {
    report("Runtime error: ", error);
  } catch (const std::exception& error) {
    report("Error: ", error);  // Last resort: no input may abort the process.
  }
  return false;
}
