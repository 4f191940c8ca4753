// quillon_reference: the program with every zlib pass run byte by byte,
// the reference for the passes whose outcome quillon predicts.
#include "run/run.h"

int main(int argc, char **argv) { return quillon_main(argc, argv, true); }
