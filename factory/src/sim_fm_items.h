// The SIM detection item (id 42) and the FM radio item (id 5).
#pragma once

#include <atomic>
#include <string>

#include "radio_answers.h"

int sim_item_init();
int fm_item_init();


// Limits of one card detection: OK-only answers repeated at most this often, unknown answers
// redone three times; each read waits at most this long.
constexpr int kSimOkOnlyRepeats = 10;
constexpr int kSimUnknownRedos = 3;
constexpr int kSimReadWaitMs = 1000;

// Detects the card of a phone channel over an open AT port: 1 present, 0 absent.
int sim_detect_card(int fd, int channel);

// The pseudo-terminals the SIM worker opens (tests point them elsewhere).
struct SimPorts {
  std::string first = "/dev/TTYTAV01";
  std::string second = "/dev/TTYTAV02";
};
SimPorts& sim_ports();

// One detection pass of the SIM worker without a screen: whether every tested card was found,
// with the status word and the text it leaves.
bool sim_detect_pass(bool two_cards, std::atomic<unsigned>* status, std::string* text);
