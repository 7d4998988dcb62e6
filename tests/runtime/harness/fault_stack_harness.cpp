// A position-independent program that prints its own call stack as a fault dump names it, so
// that the runtime tests (linked at a fixed address) check the names in both kinds of program.
#include <cstdio>
#include <string>

#include "runtime/fault.h"

namespace {

// Out of line and not exported: only the debug information can name it.
[[gnu::noinline]] std::string StackOfAHarnessFrame() {
  std::string text = runtime::CallStack::Capture().Text();
  asm volatile("");  // the call above is no tail call
  return text;
}

}  // namespace

int main() {
  std::fputs(StackOfAHarnessFrame().c_str(), stdout);
  return 0;
}
