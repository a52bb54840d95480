// The main camera item (id 0) and the sub camera item (id 1): a live preview from the capture
// device, converted by the video post-processor and shown above the button bar.
#pragma once

int main_camera_item_init();
int sub_camera_item_init();
