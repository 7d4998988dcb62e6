// Program entry of the converter. The plug-in host wiring lands here as it is built.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  std::string line = "[";
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += ' ';
    line += argv[i];
  }
  line += "]";
  std::puts(line.c_str());
  return 0;
}
