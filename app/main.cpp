#include "App/TarnwickMain.h"

int main(int argc, char** argv) { return tarnwick::TarnwickMain::main(argc, argv); }
