/*
 * Hands the command line to Run and exits with its status.
 */
#include "app/entry.h"

int main(int argc, char** argv) { return thraxel::app::Run(argc, argv); }
