/*
 * Passes the command line to app::run and exits with its result.
 */
#include "app/run.h"

int main(int argc, char** argv) {
  return lumra::app::run(argc, argv);
}
