// orvanta-masterdata-seal IN.json OUT.bin
// Reads the password from the first line of standard input and writes the
// encrypted master data file.

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "seal.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: orvanta-masterdata-seal IN.json OUT.bin  (password on standard input)\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string password;
  std::getline(std::cin, password);
  auto sealed = orvanta::tools::SealMasterData(json, password);
  if (!sealed) {
    std::cerr << sealed.error().Text() << "\n";
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(sealed->data()), static_cast<std::streamsize>(sealed->size()));
  return out ? 0 : 1;
}
