// rfid-reader-check: whether a reader answers, with which settings, and which tags it reads; for
// commissioning a site without a gateway.
#include <iostream>

#include "reader_check/command_line.h"

int main(int argc, char** argv) {
  return rfid_agent::reader_check::RunReaderCheck(argc, argv, std::cout, std::cerr);
}
