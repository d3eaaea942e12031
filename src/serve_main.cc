/*
 * Entry point of the serve program: passes argc and argv to korvo::app::ServeMain and returns its
 * result.
 */
#include "app/serve.h"

int main(int argc, char** argv) { return korvo::app::ServeMain(argc, argv); }
