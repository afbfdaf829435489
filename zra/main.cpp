/*
 * Hands the command line to Main and returns its exit code.
 */
#include "cli.h"

int main(int argc, char** argv) {
  return zra::cli::Main(argc, argv);
}
