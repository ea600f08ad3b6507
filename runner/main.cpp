/*
 * Hands the command line to runHostProcess and returns its result as the exit code.
 */
#include "runner/host_process.h"

int main(int argc, char **argv)
{
    return tovra::runHostProcess(argc, argv);
}
