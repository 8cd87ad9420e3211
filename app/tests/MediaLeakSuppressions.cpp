// Fontconfig keeps its caches for the life of the process, and the media
// backend leaves a few FFmpeg option dictionaries behind per opened file; not
// ours to fix, and the leak checker would fail every test that draws text or
// opens a video.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libavutil.so\n";
}
