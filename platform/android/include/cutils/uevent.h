// Kernel uevent socket: the utility-library calls the uevent listeners receive with.
#pragma once

#include <sys/types.h>

// Netlink kobject-uevent socket bound to the kernel's multicast group, with the given receive
// buffer size and credential passing. Descriptor or -1.
int uevent_open_socket(int buf_sz, bool passcred);
// One message from a root sender to the multicast group; -1 with errno EIO (buffer cleared) for
// a message from anyone else, -1 on a receive error, 0 at the end.
ssize_t uevent_kernel_multicast_recv(int socket, void* buffer, size_t length);
