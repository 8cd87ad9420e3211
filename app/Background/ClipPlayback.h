#pragma once
// The background player's clip loop: the clip open at descriptor 3 is
// decoded, scaled to fill `width` x `height` (cropped, centred), turned into
// 32-bit BGRA and written to `out` picture after picture, at the clip's own
// pace, looped for ever. Decoding, scaling and every colour label of the
// clip are FFmpeg's libraries' (the same filters the ffmpeg program would
// run); what this adds is the loop, the pace and the way out.
//
// A picture at least as large as the pipe it goes into is handed to the
// pipe without being copied (its pages are lent, and kept unchanged until
// the reader has taken them); smaller ones, or an output that is no pipe,
// are written as usual.
//
// Runs until the reader goes. Returns 1 when the clip gives no picture at
// all (nothing to open, no video, nothing decodable), as the ffmpeg program
// would exit, having said why on standard error.

namespace tarnwick::ClipPlayback {

int play(int width, int height, int out);

}  // namespace tarnwick::ClipPlayback
