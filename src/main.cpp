#include <cstring>
#include <iostream>

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << "lumvex version " LUMVEX_VERSION << std::endl;
    return 0;
  }
  std::cerr << "lumvex: tray mode is not available yet" << std::endl;
  return 1;
}
