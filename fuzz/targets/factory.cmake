# Factory application: its configuration lines and the report files it reads back.
board_fuzz_target(NAME factory_files
  SOURCES fuzz/targets/factory_files.cpp factory/src/registry.cpp factory/src/files.cpp
  INCLUDES ${BOARD_REPO_ROOT}/factory/src)

# Factory UI: text drawing of arbitrary bytes on a small surface; the virtual-key file and
# the touches on its keys.
board_fuzz_target(NAME factory_text
  SOURCES fuzz/targets/factory_text.cpp factory/src/graphics.cpp
          platform/common/src/devctl.cpp platform/common/src/rtc_sim.cpp
          platform/common/src/video.cpp platform/common/src/board_rt.cpp
  INCLUDES ${BOARD_REPO_ROOT}/factory/src)
board_fuzz_target(NAME factory_virtual_keys
  SOURCES fuzz/targets/factory_virtual_keys.cpp factory/src/keys.cpp
          platform/common/src/devctl.cpp platform/common/src/rtc_sim.cpp
          platform/common/src/video.cpp platform/common/src/board_rt.cpp
  INCLUDES ${BOARD_REPO_ROOT}/factory/src)
# The items' readers: NV image fields, power-supply texts, the wave list, the modem's answer.
board_fuzz_target(NAME factory_items
  SOURCES fuzz/targets/factory_items.cpp factory/src/item_parsers.cpp factory/src/registry.cpp
          factory/src/files.cpp
  INCLUDES ${BOARD_REPO_ROOT}/factory/src ${BOARD_REPO_ROOT}/tavd/nv/include)
# Factory application: the modem's SIM answer and the Wi-Fi tool's scan and link reports.
board_fuzz_target(NAME factory_radio_answers
  SOURCES fuzz/targets/factory_radio_answers.cpp factory/src/radio_answers.cpp
  INCLUDES ${BOARD_REPO_ROOT}/factory/src)
