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

// What to say after the report line, when anything.
struct Explained {
  forth::Context* context = nullptr;
  Unit unit = Unit::file;
};

void report(const char* prefix, const std::exception& error, const Explained& explained) {
  if (explained.context != nullptr) start_report_line();
  report(prefix, error);
  if (explained.context != nullptr) explain_error(*explained.context, explained.unit, error);
}

bool run_explained(const std::function<void()>& work, const Explained& explained) {
  try {
    work();
    return true;
  } catch (const std::domain_error& error) {
    report("Domain error: ", error, explained);
  } catch (const std::bad_function_call& error) {
    report("Bad function call: ", error, explained);
  } catch (const std::out_of_range& error) {
    report("Out of range: ", error, explained);
  } catch (const std::runtime_error& error) {
    report("Runtime error: ", error, explained);
  } catch (const std::exception& error) {
    report("Error: ", error, explained);  // Last resort: no input may abort the process.
  }
  return false;
}

}  // namespace

bool run_reporting(const std::function<void()>& work) { return run_explained(work, {}); }

bool run_reporting(forth::Context& context, Unit unit, const std::function<void()>& work) {
  if (!explaining()) return run_explained(work, {});
  forth::clear_error_trace(context);
  return run_explained(work, {&context, unit});
}
