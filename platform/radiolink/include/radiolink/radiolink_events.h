// The radio-control library's event side: registration of a radio callback table on an AT
// pseudo-terminal, device access, the GPIO state query, address set-up of the USB network
// and Ethernet ports and the OTA broadcast responder.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Radio callback table: eight slots in this order, all of one signature; a slot may be null.
// a0 and a1 are the numbers after the report's colon (0 when the report has fewer); data is
// the table itself for the exception report, else null.
typedef void (*radiolink_callback)(int a0, int a1, void* data);
struct radiolink_callbacks {
  radiolink_callback onExceptInfo;      // 0
  radiolink_callback onAccessState;     // 1: state
  radiolink_callback onSyncState;       // 2: state
  radiolink_callback onDataBearState;   // 3: priority, state
  radiolink_callback onMaxPowerState;   // 4: state
  radiolink_callback onRadioParameter;  // 5: none used
  radiolink_callback onError;           // 6: error code
  radiolink_callback onDevicetype;      // 7: device type
};
#define RADIOLINK_SLOTS 8

// Which report goes to which slot, and how many numbers it carries; code is the AT channel's
// report code (at_unsolicited_code). The exception report's slot gets 1 and the table.
struct radiolink_report {
  const char* prefix;  // line start, before the colon
  int code;
  int slot;
  int numbers;
};
static const struct radiolink_report radiolink_reports[] = {
    {"^DEXCEPTINFO", 6, 0, 0}, {"^DACSI", 0, 1, 1}, {"^DSYSI", 1, 2, 1},   {"^DPDBSI", 2, 3, 2},
    {"^DMPRI", 3, 4, 1},       {"^DRPRI", 4, 5, 0}, {"^DAOCNDI", 5, 7, 1},
};
// Error code given to the onError slot for a known report whose numbers do not parse.
#define RADIOLINK_ERR_BAD_REPORT 1

// Calls the slot of a table by its number (0..7); nothing for a null slot or table.
void radiolink_call_slot(struct radiolink_callbacks* table, int slot, int a0, int a1, void* data);

// Opens the AT channel on path (up to 20 tries; the shared AT channel of at_channel.h, which
// reconnects to the same path after a hang-up) and hands its radio reports to the table's
// slots from the channel's reader. 0, or negative on failure (also when already set up).
int radiolink_setup(const char* path, struct radiolink_callbacks* table);
// Closes the channel; the table is no longer called afterwards.
int radiolink_release(void);
// The same (the channel's reader ends by itself when called from a callback).
int radiolink_release_ex(void);

// Hands one report of the AT channel (its code and the text after the report's colon) to
// the table's slot.
void radiolink_dispatch(int code, const char* text, struct radiolink_callbacks* table);

// State of a GPIO node: 1 or 0 from its first character, -1 when unreadable or another value.
int query_gpio_stat(const char* path);

// Address set-up of the bridge ports; the host build records each request, one line, in
// /data/board/radiolink-requests. 0 on success.
int update_port_IP(void);
int set_auto_config_rndis0_ipv4(void);
int set_auto_config_rndis0_ipv6(void);
int set_auto_config_eth0_ipv4(void);
int set_auto_config_eth0_ipv6(void);
// Starts the OTA broadcast responder (recorded the same way). 0 on success.
int ota_boardcast_socket_create(void);

#ifdef __cplusplus
}
#endif
