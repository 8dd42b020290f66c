/*
 * Hands the command line to qvhost::cli::run and returns its result as the exit status.
 */
#include "host/cli.h"

int main(int argc, char** argv) { return qvhost::cli::run(argc, argv); }
