#include "main/startup.h"

int main(int argc, char** argv) { vetmo::shell_main(argc, argv); }
