// The video post-processor and its allocator of physically contiguous buffers, as the camera
// items use them. Host form: the input is read from the capture node ("/dev/video0") at the
// frame's device address (its offset in the node); the output goes to an allocator buffer
// found by its device address.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Formats: the camera's YUYV (4:2:2 interleaved) in, 32-bit screen pixels out (red, green,
// blue in bits 8, 16, 24, alpha in bits 0 to 7).
#define PP_PIX_FMT_YCBCR_4_2_2_INTERLEAVED 0x10001
#define PP_PIX_FMT_RGB32 0x41001
// Rotation codes: 0 none, 2 by 90 degrees, 5 by 180, 1 by 270 (clockwise).
#define PP_ROTATION_NONE 0
#define PP_ROTATION_RIGHT_90 2
#define PP_ROTATION_180 5
#define PP_ROTATION_LEFT_90 1

enum { PP_OK = 0, PP_PARAM_ERROR = -1, PP_MEMORY_FAIL = -4, PP_SET_IN_SIZE_INVALID = -64,
       PP_SET_ROTATION_INVALID = -75, PP_SET_OUT_SIZE_INVALID = -80, PP_BUSY = -128 };

typedef void* PPInst;

typedef struct {
  uint32_t pixFormat;
  uint32_t width, height;
  uint32_t bufferBusAddr, bufferCbBusAddr, bufferCrBusAddr;  // planar planes: passed, unused here
} PPInImage;

typedef struct {
  int rotation;
} PPInRotation;

typedef struct {
  uint32_t pixFormat;
  uint32_t width, height;
  uint32_t bufferBusAddr, bufferChromaBusAddr;
} PPOutImage;

typedef struct {
  PPInImage ppInImg;
  PPInRotation ppInRotation;
  PPOutImage ppOutImg;
} PPConfig;

int PPInit(PPInst* inst);
int PPGetConfig(PPInst inst, PPConfig* config);
int PPSetConfig(PPInst inst, PPConfig* config);
// Runs the configured conversion.
int PPGetResult(PPInst inst);
void PPRelease(PPInst inst);

typedef struct {
  int fd_ion;  // the ION descriptor the cache calls take
} OSAL_ALLOCATOR;

int OSAL_AllocatorInit(OSAL_ALLOCATOR* alloc);
// A buffer of at least *size bytes: its address and device address. 0 or -1.
int OSAL_AllocatorAllocMem(OSAL_ALLOCATOR* alloc, uint32_t* size, void** virt, uint32_t* bus);
void OSAL_AllocatorFreeMem(OSAL_ALLOCATOR* alloc, uint32_t size, void* virt, uint32_t bus);
void OSAL_AllocatorDestroy(OSAL_ALLOCATOR* alloc);

int ion_invalid_cache(int fd, void* addr, size_t size);
int ion_clean_cache(int fd, void* addr, size_t size);

#ifdef __cplusplus
}
#endif
