/*
 * Hands the whole process to the bed's Main and exits with what it returns.
 */
#include "testbed/testbed.h"

int main(int argc, char** argv) { return cvn::testbed::Main(argc, argv); }
