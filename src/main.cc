/*
 * Entry point that hands the command-line arguments to the app's Main and returns its status.
 */
#include "app/cli.h"

int main(int argc, char** argv) { return korvo::app::Main(argc, argv); }
