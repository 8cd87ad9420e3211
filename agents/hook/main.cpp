#include "HookProgram.h"

int main(int argc, char** argv) {
    return tarnwick::hook::hookMain(argc, argv);
}
