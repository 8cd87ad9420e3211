// Fontconfig keeps its caches for the life of the process and never frees
// them; that is not ours to fix, and the leak checker would fail every test
// that draws text.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
