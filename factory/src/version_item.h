// The version information item (id 57) and the hardware information text: software
// versions, station results, serial numbers and IMEIs; the device information folder.
#pragma once

#include <stddef.h>

#include <string>

#include "item_parsers.h"

struct VersionPaths {
  std::string station = "/fxt/fxt_result.txt";
  std::string sn = "/fxt/sn.txt";
  std::string sn2 = "/fxt/sn-2.txt";
  std::string imei = "/fxt/imei.txt";
  std::string imei2 = "/fxt/imei-2.txt";
  std::string nv;  // the production-test NV image
  std::string devinfo = "/sys/devinfo";
  VersionPaths();
};
VersionPaths& version_paths();

int version_init();

// The version text of the current mode; *passed tells whether the item may pass.
std::string build_version_text(bool* passed);

// Serial number 1 (sn.txt, else the NV image) and 2 (sn-2.txt): 0, or an error with
// "unknown" in out.
int read_sn1(char* out, size_t size);
int read_sn2(char* out, size_t size);
// IMEI of SIM 1 or 2 (imei.txt / imei-2.txt, else the NV image): 0, or an error with
// "unknown" in out.
int read_imei(int sim, char* out, size_t size);


// The contents of every entry of the device information folder, one after another.
// 0, or -1 when the folder cannot be opened or the text would not fit (the text gathered so
// far stays).
int create_devinfo(char* buf, int size);
