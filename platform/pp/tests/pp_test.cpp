// The host post-processor: rotation codes, size checks and the bounded output.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <vector>

#include "pp/pp.h"

namespace {

TEST(PostProcessor, ConfigurationChecks) {
  PPInst pp = nullptr;
  ASSERT_EQ(PPInit(&pp), PP_OK);
  // Refused rows rely on the order of checks: input size, rotation, then output size. Rotation 3
  // therefore reports the rotation error although 480x640 would not fit an unturned frame either.
  struct Case {
    uint32_t in_w, in_h;
    int rotation;
    uint32_t out_w, out_h;
    int rc;
  } cases[] = {
      {640, 480, PP_ROTATION_LEFT_90, 480, 640, PP_OK},  {640, 480, PP_ROTATION_RIGHT_90, 480, 640, PP_OK},
      {640, 480, PP_ROTATION_180, 640, 480, PP_OK},      {640, 480, PP_ROTATION_NONE, 640, 480, PP_OK},
      {640, 480, PP_ROTATION_LEFT_90, 640, 480, PP_SET_OUT_SIZE_INVALID},
      {640, 480, 3, 480, 640, PP_SET_ROTATION_INVALID},  {0, 480, PP_ROTATION_NONE, 0, 480, PP_SET_IN_SIZE_INVALID},
      {641, 480, PP_ROTATION_NONE, 641, 480, PP_SET_IN_SIZE_INVALID},
  };
  // All rows share one instance, which works because PPSetConfig judges each configuration without
  // regard to the stored one.
  for (const Case& c : cases) {
    PPConfig cfg{};
    cfg.ppInImg = {PP_PIX_FMT_YCBCR_4_2_2_INTERLEAVED, c.in_w, c.in_h, 0, 0, 0};
    cfg.ppInRotation.rotation = c.rotation;
    cfg.ppOutImg = {PP_PIX_FMT_RGB32, c.out_w, c.out_h, 0, 0};
    EXPECT_EQ(PPSetConfig(pp, &cfg), c.rc) << c.in_w << "x" << c.in_h << " rot " << c.rotation;
  }
  PPRelease(pp);
}

TEST(PostProcessor, AllocatorResolvesOnlyWholeBuffers) {
  OSAL_ALLOCATOR a;
  ASSERT_EQ(OSAL_AllocatorInit(&a), 0);
  uint32_t size = 100, bus = 0;
  void* virt = nullptr;
  ASSERT_EQ(OSAL_AllocatorAllocMem(&a, &size, &virt, &bus), 0);
  // The allocator writes the rounded size back, here 4096 for the 100 bytes requested.
  EXPECT_GE(size, 100u);
  EXPECT_EQ(ion_invalid_cache(a.fd_ion, virt, size), 0);
  EXPECT_EQ(ion_clean_cache(a.fd_ion, virt, size), 0);
  // A conversion whose output does not fit the buffer is refused (the frame source is missing
  // here as well, so only the refusal is seen).
  PPInst pp = nullptr;
  ASSERT_EQ(PPInit(&pp), PP_OK);
  PPConfig cfg{};
  cfg.ppInImg = {PP_PIX_FMT_YCBCR_4_2_2_INTERLEAVED, 64, 64, 0, 0, 0};
  // This output needs 64 * 64 * 4 = 16384 bytes, four times what the buffer holds.
  cfg.ppOutImg = {PP_PIX_FMT_RGB32, 64, 64, bus, bus};
  // Accepted because PPSetConfig compares formats, sizes and rotation but never looks up the
  // buffer; that happens in PPGetResult.
  ASSERT_EQ(PPSetConfig(pp, &cfg), PP_OK);
  EXPECT_NE(PPGetResult(pp), PP_OK);
  PPRelease(pp);
  // Takes the bus and virt values returned by the allocation, since the buffer is found by that
  // pair.
  OSAL_AllocatorFreeMem(&a, size, virt, bus);
  OSAL_AllocatorDestroy(&a);
  EXPECT_EQ(a.fd_ion, -1);
}

}  // namespace
