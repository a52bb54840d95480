// COM registry of the AT channel daemon: COM records, COM kinds and their port operations,
// the 17 fixed COMs and the dynamic slots, open/close, the modem's transfer COMs and the AT
// pseudo-terminals.
//
// A COM is any byte stream carrying AT traffic. Each open COM has a receive thread
// (acm_com_recv_thread) and a flush thread (acm_com_flush_thread).
#pragma once

#include <stdint.h>

#include <atomic>

// ---- Table sizes and slots ----------------------------------------------------------------
#define ACM_COM_MAX 100             // records of acm_com_info_st, index 0..99
#define ACM_FIXED_COM_NUM 17        // slots 0..16 hold the fixed COMs
#define ACM_DYNAMIC_COM_FIRST 17    // first dynamic slot
#define ACM_DYNAMIC_COM_ID_BASE 0x10001u  // id of slot 17; slot n gets base + (n - 17)
#define ACM_COM_NAME_LEN 32         // name field; at most 30 characters are significant
#define ACM_COM_NAME_SIGNIFICANT 30
#define ACM_COM_INDEX_NONE 0xFF     // "no COM" as a u8 index (channel owner, receive index)
#define ACM_PTY_COM_MAX 60          // entries of pty_com_info
#define ACM_AMUX_LINK_MAX 2         // multiplexer links 1 and 2
#define ACM_AMUX_LINK_NAME_LEN 31

// ---- COM status (com_status) ----------------------------------------------------------------
#define ATIEXT_COM_CLOSE 0
#define ATIEXT_COM_OPEN 1
#define ATIEXT_COM_OPENING 2
#define ATIEXT_COM_LINK_LOST 3

// ---- Results of the receive operation --------------------------------------------------------
#define ACM_RECV_PTY_LINK_LOST (-10)   // the pseudo-terminal client went away
#define ACM_RECV_SOCKET_CLOSED (-11)   // the socket peer closed

// ---- Receive buffer sizes -------------------------------------------------------------------
#define ACM_PTY_RECV_BUF_SIZE 8092
#define ACM_SOCKET_RECV_BUF_SIZE 3100
#define ACM_DEVICE_RECV_BUF_SIZE 3100
#define ACM_AMUX_RECV_BUF_SIZE 3100
#define ACM_PTY_RECV_MAX 3000          // one pseudo-terminal read takes at most this many bytes

// ---- Fixed COM ids (id = 1 << slot) -----------------------------------------------------------
#define ACM_COM_ID_UART 0x1u
#define ACM_COM_ID_USB 0x2u
#define ACM_COM_ID_USB1 0x4u
#define ACM_COM_ID_USB2 0x8u
#define ACM_COM_ID_USB3 0x10u
#define ACM_COM_ID_USB4 0x20u
#define ACM_COM_ID_USB5 0x40u
#define ACM_COM_ID_USB6 0x80u
#define ACM_COM_ID_USB7 0x100u
#define ACM_COM_ID_BRIDGE0 0x200u
#define ACM_COM_ID_BRIDGE2 0x400u       // "/dev/bridge2"
#define ACM_COM_ID_NCM 0x800u
#define ACM_COM_ID_DPRAM 0x1000u
#define ACM_COM_ID_UART1 0x2000u
#define ACM_COM_ID_SPI 0x4000u
#define ACM_COM_ID_TTYTAV01 0x8000u     // "/dev/TTYTAV01"
#define ACM_COM_ID_SDIO_COMM 0x10000u
#define ACM_COM_ID_FIXED_MAX 0x10000u   // ids up to this are fixed

// ---- Messages on comm channel 0 ----------------------------------------------------------------
#define MSG_ATIEXT_COM_STATUS_IND 0x2A65  // acm_com_status_msg_st: a COM became open or closed
#define MSG_ATIEXT_COM_CLOSE_REQ 0x2A66   // acm_com_close_req_st: close a COM

#ifdef __cplusplus
extern "C" {
#endif

// ---- Port operations (what a COM kind supplies at registration) --------------------------
// open(name, error out) -> device handle; a non-zero *error means failure.
typedef int32_t (*acm_port_open_fn)(const char* name, int32_t* error);
// close(handle) -> result.
typedef int32_t (*acm_port_close_fn)(int32_t handle);
// receive(handle, buffer, offset, length out, time-out ms) -> bytes read (> 0) placed at
// buffer + offset, 0 when nothing came, ACM_RECV_PTY_LINK_LOST or ACM_RECV_SOCKET_CLOSED;
// *length_out = the count (0 on -10 / -11).
typedef int32_t (*acm_port_recv_fn)(int32_t handle, uint8_t* buffer, uint32_t offset,
                                    uint32_t* length_out, int32_t timeout_ms);
// send(handle, data, offset, length, time-out ms) -> bytes written (>= 0) or -1.
typedef int32_t (*acm_port_send_fn)(int32_t handle, const uint8_t* data, uint32_t offset,
                                    uint32_t length, int32_t timeout_ms);

typedef struct acm_port_oper_st {
  char name[ACM_COM_NAME_LEN];
  acm_port_open_fn open;
  acm_port_close_fn close;
  acm_port_recv_fn receive;
  acm_port_send_fn send;
  uint32_t recv_buf_size;
} acm_port_oper_st;

// ---- COM record -----------------------------------------------------------------------------
// Fields written by one thread and read by others are atomics; read/assign them as plain
// values.
typedef struct acm_com_info_t {
  std::atomic<uint32_t> com_id;        // 0 = free slot
  char name[ACM_COM_NAME_LEN];
  std::atomic<uint32_t> mux_flag;      // 1 = the stream carries a multiplexer instance
  std::atomic<uint8_t> com_status;     // ATIEXT_COM_*
  std::atomic<int32_t> recv_thread_id; // -1 = none
  int32_t com_sema;                    // COM lock, "ATIEXT_ACM_%d" (slot index), count 1
  std::atomic<uint32_t> mux_link_up;   // multiplexer link-up word
  std::atomic<uint8_t> mux_link_num;   // 1 or 2, only for multiplexed COMs (0 = none)
  std::atomic<int32_t> dev_handle;     // -1 = not open
  std::atomic<uint32_t> closing_flag;  // 1 while the COM is being closed
  std::atomic<uint8_t> current_channel;// channel whose command line is being handled
  acm_port_oper_st port_oper;
  uint32_t recv_buf_size;
  uint32_t recv_offset;
  uint8_t* recv_buffer;                // owned by the COM from open to close
  std::atomic<int32_t> flush_thread_id;// -1 = none
  std::atomic<int32_t> flush_sema;     // "<thread name>-FLUSH", count 0; -1 = none
} acm_com_info_t;

extern acm_com_info_t acm_com_info_st[ACM_COM_MAX];

// Pseudo-terminal table: one entry per configured TTY, in configuration order.
typedef struct pty_com_info_t {
  uint32_t com_id;  // 0 = none
  char name[ACM_COM_NAME_LEN];
  uint32_t mux_flag;
} pty_com_info_t;

extern pty_com_info_t pty_com_info[ACM_PTY_COM_MAX];

// Multiplexer link records (index 0 = link 1, index 1 = link 2).
typedef struct acm_amux_link_t {
  char name[ACM_AMUX_LINK_NAME_LEN];
  uint8_t com_index;
  int32_t dev_handle;
} acm_amux_link_t;

extern acm_amux_link_t acm_amux_link[ACM_AMUX_LINK_MAX];
// Link allocation flags: 1 = link in use (index 0 = link 1).
extern std::atomic<uint8_t> acm_amux_link_used[ACM_AMUX_LINK_MAX];

// Message 0x2A65 (12 bytes, posted on comm channel 0).
typedef struct acm_com_status_msg_st {
  uint32_t com_id;
  uint8_t status;      // 1 open, 0 closed
  uint8_t reserved[3];
  uint32_t mux_flag;
} acm_com_status_msg_st;
static_assert(sizeof(acm_com_status_msg_st) == 12, "0x2A65 layout");

// Message 0x2A66.
typedef struct acm_com_close_req_st {
  uint32_t com_id;
} acm_com_close_req_st;
static_assert(sizeof(acm_com_close_req_st) == 4, "0x2A66 layout");

// ---- Registry -------------------------------------------------------------------------------
// Clears the table and creates the COM locks; run by tp_atiext_init. -> 0 or -1.
int32_t atiext_acm_init_com_table(void);
// -> com id, 0 on failure.
uint32_t tp_atiext_register_com(const acm_port_oper_st* port_oper);
int32_t tp_atiext_get_com_index_by_com_id(uint32_t com_id, uint8_t* index);
// -> 0 opened, 1 already open, 2 no multiplexer link free, -1 failure.
int32_t tp_atiext_open_com(uint32_t com_id, uint32_t mux_flag);
// -> com id, or -1 (as uint32_t 0xFFFFFFFF) when the fixed name has no port operations.
int32_t acm_register_nvram_configed_com(const char* name);
int32_t tp_atiext_close_com(uint32_t com_id);
int32_t tp_atiext_unregister_com(uint32_t com_id);
// Opens the COMs named by the NV transfer-COM masks (once). -> 0 or -1.
int32_t tp_atiext_acm_open_modem(void);

// ---- Per-index port calls of the data path ------------------------------------------------
int32_t acm_man_comm_open(const char* name);
int32_t acm_man_comm_close(const char* name, int32_t handle);
// Reads into the slot's receive buffer at its receive offset.
int32_t acm_man_comm_receive(uint8_t index, uint8_t* buffer, uint32_t offset,
                             uint32_t* length_out, int32_t timeout_ms);
int32_t acm_man_comm_write(uint8_t index, const uint8_t* data, uint32_t offset,
                           uint32_t length, int32_t timeout_ms);

// ---- Used by the COM's threads ---------------------------------------------------------------
// Device open inside the receive thread: opens the device, allocates the receive buffer,
// status 1, posts 0x2A65. -> 0 or -1.
int32_t acm_init_and_open_com(uint8_t index);
// Closes the device and releases the slot (after both COM threads have ended). -> 0 or -1.
int32_t acm_close_and_release_com(uint8_t index);
// Index of a COM record (acm_com_info_st + i), ACM_COM_INDEX_NONE for anything else.
uint8_t acm_get_com_index_by_record(const void* com_record);
// Index of the COM whose receive thread is the caller, ACM_COM_INDEX_NONE when none.
uint8_t acm_get_com_index_by_recv_thread(void);
// Wakes the COM's flush thread: posts its flush semaphore when the count is 0.
void acm_com_wake_flush(uint8_t index);

// Thread entries started for every opened COM (argument: the COM record). The receive
// thread belongs to the receive/distribution path, the flush thread to the flush path.
void acm_com_recv_thread(void* com_record);
void acm_com_flush_thread(void* com_record);

// ---- Port operation sets of the COM kinds ----------------------------------------------------
// Fills a port operation record for a pseudo-terminal COM named name. -> 0 or -1.
int32_t acm_pty_port_oper_get(const char* name, acm_port_oper_st* out);
// Same for a device-port COM ("BRIDGE0", "/dev/bridge2").
int32_t acm_device_port_oper_get(const char* name, acm_port_oper_st* out);

// ---- AT pseudo-terminals --------------------------------------------------------------------
// Creates the configured AT pseudo-terminals (last start-up step). -> 0.
int32_t tp_pty_init(void);
// Exit path: closes every pseudo-terminal COM's device and finalises the OS queues.
void tp_pty_close_all(void);

// ---- Multiplexer port callbacks (handed to the multiplexer instance of link 1 / 2) ---------
int32_t atiext_acm_change_state_cb(uint8_t link_id, uint8_t state, uint8_t flag);
int32_t atiext_acm_change_state_cb2(uint8_t link_id, uint8_t state, uint8_t flag);

#ifdef __cplusplus
}
#endif
