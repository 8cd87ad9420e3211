// bench_hook's bare client as a program of its own (see HookBareClient.h).
//
//   hook_bare_client SOCKET [--reply] < input

#include <cstring>

#include "HookBareClient.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    return tarnwick::bench::bare::runClient(argv[1], argc > 2 && std::strcmp(argv[2], "--reply") == 0);
}
