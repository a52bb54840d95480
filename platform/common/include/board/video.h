// The simulated camera of the host board, reached through board_dev_ioctl on "/dev/video0".
#pragma once

#include <stdint.h>

namespace board {

constexpr const char kVideoPath[] = "/dev/video0";
// Settings `hw-ctl camera` writes, one file a key: inputs (default 2), crop_width and
// crop_height (640 x 480), lookup ("auto": camera number - 1, a number, or "fail"), dqbuf
// ("ok" or "fail").
constexpr const char kCameraSettings[] = "/data/board/camera";
// The camera lookup control: the value holds the camera number and comes back as its input.
constexpr uint32_t kCameraLookupCtrl = 0x9A093C;

// Answers one capture request on the node (descriptor fd): input enumeration and choice,
// controls, crop, format, buffers, streaming. -1 with errno on failure.
int video_request(int fd, unsigned long request, void* arg);

}  // namespace board
