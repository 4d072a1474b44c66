// vrem-fake-llm: the fake language-model endpoints as a program. Prints its
// base URL on the first line of standard output (LM Studio's base URL is it
// followed by "/lmstudio/v1") and serves until standard input closes.
#include <iostream>
#include <string>

#include "fakes/llm.hpp"

int main() {
  vrem::test::FakeLlm llm;
  std::cout << llm.url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
