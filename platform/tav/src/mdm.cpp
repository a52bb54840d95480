// Modem-access services on top of the modem link.
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include "os_internal.h"
#include "tav/msim_link.h"
#include "tav/tav_man.h"
#include "tav/tav_mdm.h"
#include "tav/tav_os.h"

// Carries modem control calls as one request and one reply over a single shared socket, and
// reports a zero result as 0 and anything else as -1. The socket is opened by the first call that
// needs it and then kept for later ones. The status query and the NVRAM cache bypass it and use
// memory shared with the modem side.
uint8_t* g_js_ram_modem_nvram_cache_base_addr = nullptr;
uint32_t g_js_flash_nvram_data_size = 0;

namespace tav {
namespace {

constexpr int kModemWaitMs = 10000;
constexpr int kReplyWaitMs = 5000;

// Held for the whole exchange, so one thread's reply cannot be read by another. A caller may
// therefore wait out another caller's connect and reply timeouts first.
std::mutex g_mdm_mu;
int g_mdm_fd = -1;
int32_t g_device_handle = -1;

// One request to the modem manager side of modem-sim. -> its result, -1 when unreachable.
int32_t mdm_call(uint32_t op, const void* payload, size_t length) {
  std::lock_guard<std::mutex> g(g_mdm_mu);
  // A kept socket may be dead, so a failed exchange gets one more try on a new one. A request
  // whose reply timed out is sent again and can reach the modem twice.
  for (int attempt = 0; attempt < 2; attempt++) {
    if (g_mdm_fd < 0) {
      int32_t hello = 0;
      g_mdm_fd = msim::connect_modem(0, 0, "mdm", kModemWaitMs, &hello);
      if (g_mdm_fd < 0) return -1;
    }
    msim::Header h{};
    h.type = msim::kMdmReq;
    h.channel = op;
    msim::Header rsp{};
    if (msim::send_packet(g_mdm_fd, h, payload, length) &&
        msim::recv_packet(g_mdm_fd, &rsp, nullptr, kReplyWaitMs) == 1 &&
        rsp.type == msim::kMdmRsp) {
      return rsp.result;
    }
    // The modem went away (reset or hang-up): connect again once.
    close(g_mdm_fd);
    // A late reply to the abandoned request is lost with the old socket and cannot be taken for
    // the answer to a newer one.
    g_mdm_fd = -1;
  }
  return -1;
}

}  // namespace
}  // namespace tav

using namespace tav;

extern "C" {

int32_t at_modem_get_version(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return -1;
  copy_text(buffer, size, "TAV_MDM_HOST_1.0.0");
  return 0;
}

int32_t at_modem_open(void) {
  // Waits up to 10 seconds for the state page, so an absent modem is reported before any request
  // is tried.
  if (msim::state(kModemWaitMs) == nullptr) {
    tp_os_str_printf(0, TP_OS_LOG_ERROR, "[AT-MODEM][FLOW]: modem not present\n");
    return -1;
  }
  if (g_device_handle < 0) {
    // The modem device is optional on the host; the daemon's traffic uses the link.
    g_device_handle = tp_man_comm_open("UART", 0);
  }
  return mdm_call(msim::kMdmOpen, nullptr, 0) == 0 ? 0 : -1;
}

int32_t at_modem_start(void) { return mdm_call(msim::kMdmStart, nullptr, 0) == 0 ? 0 : -1; }

int32_t tp_mdm_init(void) {
  int32_t rc = mdm_call(msim::kMdmInit, nullptr, 0);
  if (rc != 0) {
    tp_os_str_printf(0, TP_OS_LOG_ERROR, "[AT-MODEM][FLOW]: modem manager start refused (%d)\n",
                     rc);
    return -1;
  }
  return 0;
}

int32_t at_modem_query_status(uint8_t* status) {
  // A wait of 0 makes a single attempt, so this query does not poll for a missing modem.
  msim::State* st = msim::state(0);
  if (st == nullptr || status == nullptr) return -1;
  if (st->fail_mask.load() & msim::kFailQueryStatus) return -1;
  *status = static_cast<uint8_t>(st->modem_status.load());
  return 0;
}

int32_t at_modem_handle_exception(void) {
  tp_os_str_printf(0, TP_OS_LOG_INFO, "[AT-MODEM][FLOW]: modem exception reported\n");
  return mdm_call(msim::kMdmException, nullptr, 0) == 0 ? 0 : -1;
}

// Maps the cache file once per process. The non-null pointer marks the work as done, so it is
// stored last and a failed call can simply be repeated.
int32_t at_modem_get_nvram_cache_base_addr(void) {
  static std::mutex mu;
  std::lock_guard<std::mutex> g(mu);
  if (g_js_ram_modem_nvram_cache_base_addr != nullptr) return 0;
  if (msim::state(kModemWaitMs) == nullptr) return -1;
  const std::string path = msim::node("nvcache");
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  // Touching mapped pages past the end of a short file would raise SIGBUS.
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(TAV_NV_CACHE_SIZE)) {
    close(fd);
    return -1;
  }
  void* p = mmap(nullptr, TAV_NV_CACHE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (p == MAP_FAILED) return -1;
  g_js_flash_nvram_data_size = TAV_NV_USER_DATA_SIZE;
  g_js_ram_modem_nvram_cache_base_addr = static_cast<uint8_t*>(p);
  return 0;
}

int32_t tp_man_interface_usim_voltage_control(uint8_t value1, uint8_t value2) {
  const uint8_t args[2] = {value1, value2};
  return mdm_call(msim::kMdmUsimVoltage, args, sizeof(args)) == 0 ? 0 : -1;
}

}  // extern "C"
