// Modem-test set-up of the USB bridge: data-call reports of the modem drive the test network
// interface ykn40.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct wrp_modem_test_st {
  int32_t active_cid;  // 0 when none
  char ipv4[28];
  char ipv6[64];
};
extern wrp_modem_test_st g_wrp_modem_test;

// Runs one command line given as words, no shell; 0 on success (tests replace it).
extern int (*g_wrp_cmd_runner)(const std::vector<std::string>& argv);

// Handles "^DPPPI:" and "PDN DEACT " reports in a NUL-terminated block of modem text.
void wrp_modem_test_report(const char* text);
void wrp_network_up(int32_t cid);
void wrp_network_down(void);
