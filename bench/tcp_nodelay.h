/* Switching off Nagle's algorithm on the Paho C library's broker socket.
 *
 * The library gives no access to its socket and never sets TCP_NODELAY. For a
 * QoS 1 message it receives, it writes the PUBACK first; a small report
 * written right after it then waits for the broker's TCP acknowledgement of
 * the PUBACK (Nagle), which costs milliseconds on an idle line. The socket is
 * found instead among the process's own descriptors: every TCP socket whose
 * peer is the broker's address and port gets TCP_NODELAY. Call it from the
 * connected callback, so a reconnection gets it again; it takes one
 * getpeername() per open descriptor, a few microseconds once per connection.
 */
#ifndef GW_BENCH_TCP_NODELAY_H
#define GW_BENCH_TCP_NODELAY_H

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

/* Port of a "tcp://host:port" or "mqtt://host:port" URI, 1883 when absent, 0 when unreadable. */
static inline int gw_uri_port(const char* uri) {
    const char* colon = strrchr(uri, ':');
    const char* slashes = strstr(uri, "://");
    if (colon == NULL || (slashes != NULL && colon < slashes + 3)) return 1883;
    char* end = NULL;
    long port = strtol(colon + 1, &end, 10);
    if (end == colon + 1 || *end != '\0' || port <= 0 || port > 65535) return 0;
    return (int)port;
}

/* Sets TCP_NODELAY on every connected TCP socket of this process whose peer
 * port is broker_port; returns how many sockets were changed. */
static inline int gw_set_nodelay_to_peer_port(int broker_port) {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == NULL) return 0;
    int changed = 0;
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        char* end = NULL;
        long fd = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == dirfd(dir)) continue;
        struct stat st;
        if (fstat((int)fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        struct sockaddr_storage peer;
        socklen_t len = sizeof peer;
        if (getpeername((int)fd, (struct sockaddr*)&peer, &len) != 0) continue;
        int port = 0;
        if (peer.ss_family == AF_INET)
            port = ntohs(((struct sockaddr_in*)&peer)->sin_port);
        else if (peer.ss_family == AF_INET6)
            port = ntohs(((struct sockaddr_in6*)&peer)->sin6_port);
        else
            continue;
        if (port != broker_port) continue;
        int one = 1;
        if (setsockopt((int)fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) ++changed;
    }
    closedir(dir);
    return changed;
}

#endif
