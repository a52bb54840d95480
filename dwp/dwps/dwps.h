// Inside of the telephony daemon dwps: client service, request queue and RIL bridge. The
// functions that take records work without sockets, so tests and fuzz targets call them
// directly.
#pragma once

#include <binder/Parcel.h>
#include <dwp/dwp_records.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dwps {

constexpr const char* kLogTag = "dwps";
constexpr const char* kServerPath = "/tmp/dwp_socket_server";
constexpr const char* kRilSocketName = "rild0";
constexpr int kMaxClients = 10;
// Further peers allowed on the server socket besides root and the daemon's own user:
// comma-separated uids.
constexpr const char* kPeerUidsProperty = "ro.dwps.peer_uids";
// Longest client string a dispatcher takes (bytes, terminator excluded).
constexpr size_t kClientStringBuf = 80;
// Longest list text of the available networks answer (bytes, terminator excluded).
constexpr size_t kOperatorListMax = 511;

// ---- RIL bridge tables ----

// Builds the request data after the RIL number and token from the client record (after its
// length word). 0, or kBadClientRecord when the record cannot be read.
typedef int (*DispatchFn)(const uint8_t* record, size_t len, android::Parcel* out);
// Writes the response parameters (count first) from a RIL answer positioned after its token
// and error words; the bytes written from the count on, 0 or less when the answer cannot be read.
typedef int (*ResponseFn)(dwp::RecordWriter* out, const android::Parcel& answer);

constexpr int kBadClientRecord = -2;

struct CommandInfo {
  int32_t requestNumber;
  DispatchFn dispatchFunction;
  ResponseFn responseFunction;
  const char* name;
};

struct UnsolResponseInfo {
  int32_t requestNumber;
  ResponseFn responseFunction;
};

// Id map lookups (0 when absent).
int32_t rilNumberForId(int32_t id);
int32_t idForRilNumber(int32_t rilNumber);
// Radio request table row for a RIL request number, null when absent.
const CommandInfo* findCommand(int32_t rilNumber);
const UnsolResponseInfo* findUnsolResponse(int32_t notice);
// Every row of the radio request and unsolicited tables (for tests and fuzzing).
const CommandInfo* commandTable(size_t* count);
const UnsolResponseInfo* unsolTable(size_t* count);

// Dispatchers.
int dispatchVoid(const uint8_t* record, size_t len, android::Parcel* out);
int dispatchInts(const uint8_t* record, size_t len, android::Parcel* out);
int dispatchStrings(const uint8_t* record, size_t len, android::Parcel* out);
int dispatchString(const uint8_t* record, size_t len, android::Parcel* out);
int dispatchenablesimpinStrings(const uint8_t* record, size_t len, android::Parcel* out);
int dispatchSelectManualStrings(const uint8_t* record, size_t len, android::Parcel* out);
int dispatchsetPreferredNetworkType(const uint8_t* record, size_t len, android::Parcel* out);

// Answer converters.
int responseVoid(dwp::RecordWriter* out, const android::Parcel& answer);
int responseInts(dwp::RecordWriter* out, const android::Parcel& answer);
int responseStrings(dwp::RecordWriter* out, const android::Parcel& answer);
int responseString(dwp::RecordWriter* out, const android::Parcel& answer);
int responseDRPRString(dwp::RecordWriter* out, const android::Parcel& answer);
int responseSimStatus(dwp::RecordWriter* out, const android::Parcel& answer);
int responseSignalStrength(dwp::RecordWriter* out, const android::Parcel& answer);
int responseRegisterStateStrings(dwp::RecordWriter* out, const android::Parcel& answer);
int responseGetPreferredNetworkType(dwp::RecordWriter* out, const android::Parcel& answer);
int responseOperatorInfos(dwp::RecordWriter* out, const android::Parcel& answer);
int responseSelectManual(dwp::RecordWriter* out, const android::Parcel& answer);

// Parcel helpers of the converters: a string as UTF-8 (null reads as empty), a count that can
// be right, a UTF-8 string written as UTF-16. False when malformed.
bool readParcelString8(const android::Parcel& p, std::string* out);
bool readParcelCount(const android::Parcel& p, int32_t* n);
bool writeParcelString8(android::Parcel* out, const char* text);

// ---- Data connection ----

// Answers the local requests (53, 54, 60, 63 to 66) at once; false for any other id.
bool handleLocalRequest(int fd, const uint8_t* record, size_t size);
int dispatchDataCall(const uint8_t* record, size_t len, android::Parcel* out);
int dispatchDeactivateDataCall(const uint8_t* record, size_t len, android::Parcel* out);
int responseSetupDataCall(dwp::RecordWriter* out, const android::Parcel& answer);
int responseDeactiveDataCall(dwp::RecordWriter* out, const android::Parcel& answer);
int responseDataCallList(dwp::RecordWriter* out, const android::Parcel& answer);
int responseDataCallListstatus(dwp::RecordWriter* out, const android::Parcel& answer);
// The data call list asked when the connection to the RIL daemon is made: the followed call,
// the net.* properties and, when the data state changed, unsolicited 402 follow what is up.
// The answer goes to no client (count 0 for the record that is dropped).
int responseDataCallListAtConnect(dwp::RecordWriter* out, const android::Parcel& answer);
// The radio request row of that request (RIL 57 with the converter above).
const CommandInfo* dataCallListAtConnect();
// Forgets the followed data call (tests and fuzzing).
void resetFollowedCall();
// Runs one network command without a shell; its exit status, -1 when it cannot start.
typedef int (*NetworkCommandRunner)(const std::vector<std::string>& argv);
int runNetworkCommand(const std::vector<std::string>& argv);
// Replaces the runner (tests and fuzzing); null restores the real one.
void setNetworkCommandRunner(NetworkCommandRunner runner);

// The whole RIL request for a client record: RIL number, token, the dispatcher's data.
int buildRilRequest(const CommandInfo* row, int32_t token, const uint8_t* record, size_t len,
                    android::Parcel* out);
// The response record for a RIL answer (positioned after token and error) into out, which holds
// dwp::kRecordBufferSize bytes; its total size. An answer the converter cannot read gives error
// 1004 without parameters.
size_t buildSolicitedResponse(uint8_t* out, const CommandInfo* row, int32_t serial,
                              int32_t rilError, const android::Parcel& answer);
// The error response {id, serial, code} with the parameters an error carries; its size.
size_t buildErrorResponse(uint8_t* out, int32_t id, int32_t serial, int32_t code,
                          const android::Parcel* answer);
// The unsolicited record for a RIL notice (positioned after the notice number); 0 when nothing
// is to be sent.
size_t buildUnsolicitedRecord(uint8_t* out, int32_t notice, const android::Parcel& data);

// RIL answer and notice handling (parcel positioned after the response type word).
void processSolicited(const android::Parcel& p);
void processUnsolicited(const android::Parcel& p);
// One record from "rild0" (after its length word).
void processRilRecord(const uint8_t* record, size_t len);

// Radio interface writer: 0, -1 (not connected) or -6 (short write).
int dwpcSendSocketRequest(const uint8_t* data, size_t length);
void* rilcReaderLoop(void*);

// ---- Client service ----

extern std::atomic<int> s_clientSlots[kMaxClients];

int addClientSocket(int fd);
int removeClientSocket(int fd);
int onDwpcCommandResponse(int fd, const uint8_t* record, size_t length);
void broadcastRecord(const uint8_t* record, size_t length);
void multiRequstNotify(int fd, const uint8_t* record, size_t size);

// Request queue.
void resetTokenCounter(int32_t value);
// Takes the oldest request not taken yet and dispatches it; false when none waits (without
// waiting when wait is false).
bool requestWorkerStep(bool wait);
void* requestWorkerLoop(void*);
// Token record and pending request of an answered token, unlinked together; false when the
// token is unknown (either is dropped then).
struct Answered {
  int fd;
  int32_t serial;
  int32_t commandId;
  const CommandInfo* row;
};
bool takeAnswered(int32_t token, Answered* out);
// Queues a request of the daemon's own (no client: its answer is converted and dropped), as
// the record {commandId, serial 0, no parameters} served by row.
void queueInternalRequest(const CommandInfo* row, int32_t commandId);
// Requests already written to the RIL daemon, forgotten when its connection drops.
void purgeTakenRequests();
// A departing client's requests.
void dropClientRequests(int fd);
// Everything queued (tests and fuzzing).
void purgeAllRequests();
size_t pendingRequestCount();
size_t tokenRecordCount();

// Peer check of the server socket.
std::vector<uid_t> allowedPeerUids();
bool parsePeerUids(const char* text, std::vector<uid_t>* out);
bool peerAllowed(int fd, const std::vector<uid_t>& allowed);

// Starts a detached thread with a stack of at least 256 KiB; 0 or the error number.
int startDetachedThread(void* (*fn)(void*), void* arg);
void* dwps_reader_loop(void* arg);
void dwps_main_loop();

}  // namespace dwps
