// QuorvexServer: the program entry.
#include "server/server.h"

int main(int argc, char** argv) { return server_program_main(argc, argv); }
