// Inside of libdwpc shared by its core and request functions, and reached by its unit tests.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "dwpc.h"

// Every message goes to standard output followed by its source line.
#define DWPC_LOG(...)                                                           \
  do {                                                                          \
    printf(__VA_ARGS__);                                                        \
    printf("\r\nFILE:%s LINE:%d \r\n", dwpc::baseName(__FILE__), __LINE__);    \
    fflush(stdout);                                                             \
  } while (0)

namespace dwpc {

constexpr const char* kServerPath = "/tmp/dwp_socket_server";
// Attempts to reach the daemon: the first retry after 1 s, the wait doubled up to 8 s.
constexpr int kRetryFirstMs = 1000;
constexpr int kRetryMaxMs = 8000;
constexpr int kSyncTimeoutMs = 3000;
constexpr size_t kMaxAsyncWaits = 257;
constexpr int kUnsolRows = 100;

const char* baseName(const char* path);

// Uses fd as the connection without a reader thread (tests drive dwpc::feed themselves); -1
// forgets it.
void attachConnection(int fd);
// Bytes read from the connection: split into records (a record may span reads) and routed.
// False when the stream is out of step (a length that no record can have); the caller then
// drops the connection.
bool feed(const uint8_t* data, size_t len);
// Forgets any partly received record (after a reconnect).
void resetStream();
// Asynchronous requests waiting for their answer.
size_t asyncWaitCount();
// Drops every wait and registration and marks the tables initialised, without a reader (tests).
void resetForTest();

// The record's bytes as hex, four bytes to a group.
void logHex(const char* label, const uint8_t* data, size_t len);

}  // namespace dwpc
