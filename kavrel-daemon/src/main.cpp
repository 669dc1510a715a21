/*
 * Hands the command line to daemon_main and exits with its result.
 */
#include "lib/entry.h"

int main(int argc, char** argv) {
    return kavrel::daemon::daemon_main(argc, argv);
}
