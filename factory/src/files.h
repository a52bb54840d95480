// Files of the factory application: the configuration "factory.chn.ini", the per-mode report
// files, the station result file shared with the production-test service, and the upload of
// the overall outcome to the modem.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "registry.h"

struct FactoryPaths {
  std::string mmi_report = "/fxt/mmi_report.dat";
  std::string pcba_report = "/fxt/pcba_report.dat";
  std::string station_file = "/fxt/fxt_result.txt";
  std::string modem = "/dev/TTYTAV01";
};
FactoryPaths& factory_paths();

// Configuration: clears the configured item list, then reads the file; the number of
// configured items (0 when the file cannot be opened).
int read_factory_ini(const char* path);
// The same for text already in memory (one piece of at most 2047 bytes at a time).
int read_factory_ini_text(const std::string& text);
const item_t* configured_item_list();
int configured_item_count();

int write_report(const item_t* list);
int mmi_pcba_test_result(int mode);
int read_report();
int mmi_pass_flag();
int pcba_pass_flag();

int update_fxt_result(int station, int flag);
void report_results_to_modem();
int set_fxt_result_modem(int fd, int station, int flag, const char* text);
// Whether an answer of the modem (at most 255 bytes read, NUL-terminated) holds "\r\nOK\r\n".
bool modem_answer_ok(const char* answer);

constexpr int kStationPcba = 17;
constexpr int kStationMmi = 18;
