// Host build of the board's local socket helpers.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#define ANDROID_SOCKET_NAMESPACE_ABSTRACT 0
#define ANDROID_SOCKET_NAMESPACE_RESERVED 1   // /dev/socket/NAME
#define ANDROID_SOCKET_NAMESPACE_FILESYSTEM 2
#define ANDROID_SOCKET_DIR "/dev/socket"

// Bound, listening socket (stream or seqpacket) or bound datagram socket; -1 on failure.
int socket_local_server(const char* name, int namespaceId, int type);
// Connected socket; -1 on failure.
int socket_local_client(const char* name, int namespaceId, int type);

#ifdef __cplusplus
}
#endif
