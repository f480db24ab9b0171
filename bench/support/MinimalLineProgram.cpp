// The floor of a start: a C++ program built as the extension program is, which reads one line
// from standard input and answers it on standard output.
#include <iostream>
#include <string>

int main() {
  std::string line;
  std::getline(std::cin, line);
  std::cout << R"({"id":1,"done":true})" << std::endl;
  return 0;
}
