/* gw_floor: the least a gateway on the Paho C library can cost.
 *
 * It subscribes "app2dev/+" and the command topic "ser2dev/<identity>" at QoS 1
 * and answers each message with a fixed position report at QoS 1 on
 * "positioning/<identity>": for a request on "app2dev/<name>N" the report of
 * tag N (the number at the end of the device name, which is how the load
 * generator names its devices), for a bind command the report of its
 * "tag_id". The 21 report texts are made once at start; nothing is parsed,
 * allocated or logged per message. With --serial it also follows a serial
 * line: it sends the continuous-output command once and reads the frames in
 * a blocking read(), one wake-up per frame, without decoding them. Its broker
 * socket sends at once (TCP_NODELAY), as the gateway's does.
 *
 * Threads: the Paho library's threads run every callback; the serial reader
 * thread only counts bytes and reads; main waits for SIGINT/SIGTERM.
 *
 * Usage: gw_floor --broker tcp://127.0.0.1:PORT --identity ID
 *                 [--client-id ID] [--serial PATH]
 * Prints "floor ready" once subscribed. On SIGUSR1 it prints
 * "floor serial reads N bytes M".
 */
#include <MQTTAsync.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "broker_socket.h"

#define MAX_TAG 20

static MQTTAsync g_client;
static char g_position_topic[256];
static char g_command_topic[256];
static char g_reports[MAX_TAG + 1][160];
static int g_report_len[MAX_TAG + 1];
static const char* g_broker;
static atomic_ulong g_serial_reads;
static atomic_ulong g_serial_bytes;

static void make_reports(void) {
    for (int tag = 0; tag <= MAX_TAG; ++tag) {
        g_report_len[tag] =
            snprintf(g_reports[tag], sizeof g_reports[tag],
                     "{\"body\":{\"id\":%d,\"resHeight\":500,\"resWidth\":500,\"resX\":0,"
                     "\"resY\":0,\"resZ\":0},\"head\":{\"message_type\":1}}",
                     tag);
    }
}

/* Tag of a device name ending in a number ("bench-dev-7" is 7); -1 if none. */
static int tag_of_topic(const char* topic, int len) {
    int end = len, start = len;
    while (start > 0 && topic[start - 1] >= '0' && topic[start - 1] <= '9') --start;
    if (start == end || end - start > 2) return -1;
    int tag = 0;
    for (int i = start; i < end; ++i) tag = tag * 10 + (topic[i] - '0');
    return tag <= MAX_TAG ? tag : -1;
}

/* Tag of a bind command: the digits after "tag_id":" in the payload; -1 if none. */
static int tag_of_bind(const char* payload, int len) {
    static const char key[] = "\"tag_id\":\"";
    const int key_len = (int)sizeof key - 1;
    for (int i = 0; i + key_len < len; ++i) {
        if (memcmp(payload + i, key, (size_t)key_len) != 0) continue;
        int tag = 0, digits = 0;
        for (int j = i + key_len; j < len && payload[j] >= '0' && payload[j] <= '9' && digits < 3;
             ++j, ++digits)
            tag = tag * 10 + (payload[j] - '0');
        return digits > 0 && tag <= MAX_TAG ? tag : -1;
    }
    return -1;
}

static void publish_report(int tag) {
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = g_reports[tag];
    msg.payloadlen = g_report_len[tag];
    msg.qos = 1;
    int rc = MQTTAsync_sendMessage(g_client, g_position_topic, &msg, NULL);
    if (rc != MQTTASYNC_SUCCESS) fprintf(stderr, "floor: publish failed: %d\n", rc);
}

static int on_message(void* context, char* topic, int topic_len, MQTTAsync_message* message) {
    (void)context;
    if (topic_len == 0) topic_len = (int)strlen(topic);
    int tag = -1;
    if (strncmp(topic, "app2dev/", 8) == 0)
        tag = tag_of_topic(topic, topic_len);
    else if (strcmp(topic, g_command_topic) == 0)
        tag = tag_of_bind((const char*)message->payload, message->payloadlen);
    if (tag >= 0) publish_report(tag);
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
}

static void on_subscribed(void* context, MQTTAsync_successData* response) {
    (void)context;
    (void)response;
    printf("floor ready\n");
    fflush(stdout);
}

static void on_subscribe_failed(void* context, MQTTAsync_failureData* response) {
    (void)context;
    fprintf(stderr, "floor: subscribe failed: %d\n", response ? response->code : 0);
}

static void on_connected(void* context, char* cause) {
    (void)context;
    (void)cause;
    setNoDelayToBroker(g_broker);
    char* topics[2] = {"app2dev/+", g_command_topic};
    int qos[2] = {1, 1};
    MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
    opts.onSuccess = on_subscribed;
    opts.onFailure = on_subscribe_failed;
    int rc = MQTTAsync_subscribeMany(g_client, 2, topics, qos, &opts);
    if (rc != MQTTASYNC_SUCCESS) fprintf(stderr, "floor: subscribe failed: %d\n", rc);
}

static void on_connect_failed(void* context, MQTTAsync_failureData* response) {
    (void)context;
    fprintf(stderr, "floor: connect failed: %d\n", response ? response->code : 0);
    exit(1);
}

static void on_connection_lost(void* context, char* cause) {
    (void)context;
    fprintf(stderr, "floor: connection lost: %s\n", cause ? cause : "");
}

static void* serial_reader(void* arg) {
    int fd = *(int*)arg;
    unsigned char buf[512];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            atomic_fetch_add_explicit(&g_serial_reads, 1, memory_order_relaxed);
            atomic_fetch_add_explicit(&g_serial_bytes, (unsigned long)n, memory_order_relaxed);
        } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
            break;
        } else if (n == 0) {
            break;
        }
    }
    return NULL;
}

static int open_serial(const char* path) {
    int fd = open(path, O_RDWR | O_NOCTTY);
    if (fd < 0) return -1;
    struct termios tio;
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &tio);
    }
    /* Continuous output: write register 0x003B = 4 on slave 1, with its frame check. */
    static const unsigned char cmd_continuous[] = {0x01, 0x10, 0x00, 0x3B, 0x00, 0x01,
                                                   0x02, 0x00, 0x04, 0xA3, 0x18};
    if (write(fd, cmd_continuous, sizeof cmd_continuous) != (ssize_t)sizeof cmd_continuous) {
        close(fd);
        return -1;
    }
    return fd;
}

static void usage(void) {
    fprintf(stderr,
            "usage: gw_floor --broker URI --identity ID [--client-id ID] [--serial PATH]\n");
    exit(2);
}

int main(int argc, char** argv) {
    const char* broker = NULL;
    const char* identity = NULL;
    const char* client_id = "gw-floor";
    const char* serial = NULL;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--broker") == 0 && i + 1 < argc)
            broker = argv[++i];
        else if (strcmp(argv[i], "--identity") == 0 && i + 1 < argc)
            identity = argv[++i];
        else if (strcmp(argv[i], "--client-id") == 0 && i + 1 < argc)
            client_id = argv[++i];
        else if (strcmp(argv[i], "--serial") == 0 && i + 1 < argc)
            serial = argv[++i];
        else
            usage();
    }
    if (broker == NULL || identity == NULL) usage();
    snprintf(g_position_topic, sizeof g_position_topic, "positioning/%s", identity);
    snprintf(g_command_topic, sizeof g_command_topic, "ser2dev/%s", identity);
    g_broker = broker;
    make_reports();

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, NULL); /* every thread started below inherits the mask */

    int serial_fd = -1;
    pthread_t reader;
    if (serial != NULL) {
        serial_fd = open_serial(serial);
        if (serial_fd < 0) {
            fprintf(stderr, "floor: cannot open %s: %s\n", serial, strerror(errno));
            return 1;
        }
        pthread_create(&reader, NULL, serial_reader, &serial_fd);
        pthread_detach(reader);
    }

    if (MQTTAsync_create(&g_client, broker, client_id, MQTTCLIENT_PERSISTENCE_NONE, NULL) !=
        MQTTASYNC_SUCCESS) {
        fprintf(stderr, "floor: cannot create the client\n");
        return 1;
    }
    MQTTAsync_setCallbacks(g_client, NULL, on_connection_lost, on_message, NULL);
    MQTTAsync_setConnected(g_client, NULL, on_connected);
    MQTTAsync_connectOptions conn = MQTTAsync_connectOptions_initializer;
    conn.keepAliveInterval = 60;
    conn.cleansession = 1;
    conn.automaticReconnect = 1;
    conn.onFailure = on_connect_failed;
    if (MQTTAsync_connect(g_client, &conn) != MQTTASYNC_SUCCESS) {
        fprintf(stderr, "floor: cannot connect to %s\n", broker);
        return 1;
    }

    for (;;) {
        int sig = 0;
        sigwait(&signals, &sig);
        if (sig == SIGUSR1) {
            printf("floor serial reads %lu bytes %lu\n", atomic_load(&g_serial_reads),
                   atomic_load(&g_serial_bytes));
            fflush(stdout);
            continue;
        }
        break;
    }
    MQTTAsync_disconnectOptions disc = MQTTAsync_disconnectOptions_initializer;
    disc.timeout = 1000;
    MQTTAsync_disconnect(g_client, &disc);
    usleep(100000);
    MQTTAsync_destroy(&g_client);
    return 0;
}
