#include <stdlib.h>

#include "App/TarnwickMain.h"

int main(int argc, char** argv) {
    // Qt 6.4's GStreamer media backend crashes while making a media player
    // when the GStreamer base plugins are missing; the FFmpeg backend needs
    // only the libraries Qt Multimedia already links.
    ::setenv("QT_MEDIA_BACKEND", "ffmpeg", 0);
    return tarnwick::TarnwickMain::main(argc, argv);
}
