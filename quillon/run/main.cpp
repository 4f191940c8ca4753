// The program quillon.
#include "run/run.h"

int main(int argc, char **argv) { return quillon_main(argc, argv); }
