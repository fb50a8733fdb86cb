// QuorvexServerConfig: the configuration tool's entry point.
#include "programs/server_config/cfgtool.h"

int main(int argc, char** argv) { return cfgtool_main(argc, argv); }
