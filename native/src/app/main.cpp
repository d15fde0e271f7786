/*
 * Hands control to qox::app::run, which ends the process itself.
 */
#include "app/run.h"

int main(int argc, char** argv) { qox::app::run(argc, argv); }
