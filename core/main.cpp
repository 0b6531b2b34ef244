/*
 * Passes the process's arguments to RunServer and exits with its result.
 */
#include "core/startup.h"

int main(int argc, char** argv) { return torvid::RunServer(argc, argv); }
