// vrem-fake-erp: the fake ERP as a program. Prints its base URL on the first
// line of standard output and serves until standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "fakes/erp.hpp"

int main() {
  vrem::test::FakeErp erp;
  std::cout << erp.url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
