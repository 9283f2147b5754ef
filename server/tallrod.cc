// tallrod: the calendar server (and, under the router's name, its router).
#include "server/server_main.h"

int main(int argc, char** argv) { tallro::server::serverMain(argc, argv); }
