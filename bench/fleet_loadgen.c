/* gw_fleet_loadgen: load generator and meter for a fleet of gateways on one
 * broker.
 *
 * Gateways have the identities <prefix>0000 .. <prefix>N-1. For each it binds
 * 20 devices ("<identity>-<tag>", device k to tag k) with bind commands on
 * "ser2dev/<identity>", then requests the position of every device once a
 * second, paced evenly, and matches each report on "positioning/<identity>"
 * to the oldest outstanding request of its gateway and tag (reports carry
 * only the tag; one device's requests and reports keep their order on one
 * connection at QoS 1). A device is asked once a second, so a request still
 * unanswered 0.9 s later when a report of its tag comes is taken as lost;
 * that keeps a lost request from shifting every later match.
 *
 * Phases, each announced on standard error for the driving script:
 *   "BOUND"           every device's bind was answered (binds are sent again
 *                     until they are: a gateway's command subscription may
 *                     still be on its way);
 *   "MEASURE_START"   after a warm-up, the measured window begins;
 *   "RESTART_NOW"     the window ended: the script restarts the broker now.
 * The meter sees its own connections drop and reconnects every 100 ms; the
 * first reconnection is taken as the broker's return. From then on it keeps
 * requesting and notes for every gateway the first report after the return:
 * when every gateway answers again (or the deadline passes) it ends.
 *
 * Receiving connections take the reports (one: "positioning/+"; several:
 * gateway i's report topic on receiver i % receivers) and others share the
 * requests (gateway i on request connection i % clients): one connection's
 * library threads saturate first, and a connection that both publishes and
 * receives holds each request for a few milliseconds in the library.
 *
 * --shard I/M: this meter takes only the gateways i with i % M == I (their
 * binds, requests and reports), so that M meter processes share a fleet: the
 * MQTT library runs one receiving and one sending thread per process for all
 * of its connections, and a fleet past about a thousand gateways saturates
 * one process (the driving script merges the shards' results). With
 * --go-on-signal a meter waits after "BOUND" for SIGUSR2 before its warm-up,
 * so that the shards' windows start together; --raw FILE writes each
 * measured latency ("lat_us N"), the broker's return and each gateway's first
 * report after it ("return_ns T", "back_ns T", monotonic clock) for the merge.
 *
 * --broker may list several URIs separated by commas (the nodes of a
 * cluster): connection k uses entry k % count. With --return-on-signal the
 * driving script does not restart a broker but kills a cluster node and then
 * sends SIGUSR1: that moment is taken as the return, and every gateway's
 * first report after it as its being back (the meter's own connections are
 * on the nodes that stay). No $SYS topics are asked for then.
 *
 * Threads: main paces the requests; each client's library threads deliver
 * reports (on_message). g_lock guards the request queues and the figures.
 *
 * Output: "key value" lines in --out.
 */
#include <MQTTAsync.h>
#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "bench_clock.h"
#include "broker_socket.h"

#define TAGS 20
#define QUEUE_CAP 64 /* outstanding requests per gateway and tag (power of two) */
#define MAX_CLIENTS 64
#define MAX_BROKERS 16

static void say(const char* text) {
    fprintf(stderr, "%s\n", text);
    fflush(stderr);
}

/* ---- settings ---- */
static const char* opt_broker;
static char* g_broker_uri[MAX_BROKERS];
static int g_broker_count;
static int opt_receivers = 1;
static int opt_return_on_signal;
static volatile sig_atomic_t g_return_signalled;
static const char* opt_prefix = "FLEET";
static const char* opt_out = "-";
static int opt_gateways;
static int opt_clients;
static double opt_warmup_s = 5;
static double opt_measure_s = 20;
static double opt_recover_s = 60;
static int opt_restart = 1;
static int opt_shard, opt_shards = 1;
static int opt_go_on_signal;
static volatile sig_atomic_t g_go_signalled;
static const char* opt_raw;
/* Requests at QoS 0 by default: at QoS 1 the C library looks through every
 * message it holds unacknowledged for each one it sends, so past ~1,000
 * gateways (20,000 requests a second) the meter's own sending fell seconds
 * behind. Binds stay at QoS 1. */
static int opt_request_qos = 0;
static int g_own; /* gateways of this shard */

/* The j-th gateway of this shard, and whether gateway gw is one of them. */
static int own_gateway(int j) {
    return opt_shard + j * opt_shards;
}
static int is_own(int gw) {
    return gw % opt_shards == opt_shard;
}

/* ---- state, under g_lock ---- */
typedef struct {
    int64_t sent[QUEUE_CAP]; /* send time; negative: sent outside the window */
    unsigned head, tail;     /* head: oldest outstanding */
} tag_queue;

typedef struct {
    tag_queue q[TAGS + 1];
    unsigned char bound[TAGS + 1];
    int64_t back_ns; /* first report after the broker's return; 0: none yet */
} gateway_state;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static gateway_state* g_gw;
static int g_bound;          /* devices whose bind was answered */
static int g_measuring;      /* requests sent now are measured */
static int64_t* g_latencies; /* ns, measured window */
static size_t g_lat_count, g_lat_cap;
static long g_sent_measured, g_answered_measured;
static int64_t g_return_ns; /* the broker's return, 0 before */
static int g_back;          /* gateways answering since the return */
static long g_subscriptions = -1, g_clients_connected = -1;

typedef struct {
    MQTTAsync handle;
    int index;
    const char* uri;
    atomic_int connected; /* set on the library's threads, read by main */
    atomic_int connecting;
    int64_t last_try_ns;
} client;
static client g_client[MAX_CLIENTS];
static atomic_int g_lost_seen; /* some connection dropped */

static int identity_index(const char* topic, int len) {
    /* "positioning/<prefix>NNNN" */
    const int skip = (int)strlen("positioning/") + (int)strlen(opt_prefix);
    if (len <= skip) return -1;
    int n = 0;
    for (int i = skip; i < len; ++i) {
        if (topic[i] < '0' || topic[i] > '9') return -1;
        n = n * 10 + (topic[i] - '0');
    }
    return n < opt_gateways ? n : -1;
}

static int report_tag(const char* payload, int len) {
    static const char key[] = "\"id\":";
    for (int i = 0; i + (int)sizeof key - 1 < len; ++i) {
        if (memcmp(payload + i, key, sizeof key - 1) == 0) {
            int j = i + (int)sizeof key - 1, n = 0, digits = 0;
            while (j < len && payload[j] == ' ') ++j;
            while (j < len && payload[j] >= '0' && payload[j] <= '9') {
                n = n * 10 + (payload[j++] - '0');
                ++digits;
            }
            return digits > 0 && n >= 1 && n <= TAGS ? n : -1;
        }
    }
    return -1;
}

static void note_latency(int64_t ns) {
    if (g_lat_count == g_lat_cap) {
        g_lat_cap = g_lat_cap ? 2 * g_lat_cap : 65536;
        g_latencies = realloc(g_latencies, g_lat_cap * sizeof *g_latencies);
        if (g_latencies == NULL) abort();
    }
    g_latencies[g_lat_count++] = ns;
}

static int on_message(void* context, char* topic, int topic_len, MQTTAsync_message* m) {
    (void)context;
    const int64_t t = now_ns();
    if (topic_len == 0) topic_len = (int)strlen(topic);
    pthread_mutex_lock(&g_lock);
    if (strncmp(topic, "$SYS/", 5) == 0) {
        char value[32] = {0};
        memcpy(value, m->payload, m->payloadlen < 31 ? (size_t)m->payloadlen : 31);
        if (strstr(topic, "subscriptions/count")) g_subscriptions = strtol(value, NULL, 10);
        if (strstr(topic, "clients/connected")) g_clients_connected = strtol(value, NULL, 10);
    } else {
        const int gw = identity_index(topic, topic_len);
        const int tag = report_tag((const char*)m->payload, m->payloadlen);
        if (gw >= 0 && tag > 0) {
            gateway_state* s = &g_gw[gw];
            if (!s->bound[tag]) {
                s->bound[tag] = 1;
                ++g_bound;
            }
            if (g_return_ns != 0 && s->back_ns == 0) {
                s->back_ns = t;
                ++g_back;
            }
            tag_queue* q = &s->q[tag];
            while (q->head != q->tail && t - llabs(q->sent[q->head % QUEUE_CAP]) > 900000000LL)
                ++q->head;
            if (q->head != q->tail) {
                const int64_t sent = q->sent[q->head % QUEUE_CAP];
                ++q->head;
                if (sent > 0) {
                    note_latency(t - sent);
                    ++g_answered_measured;
                }
            }
        }
    }
    pthread_mutex_unlock(&g_lock);
    MQTTAsync_freeMessage(&m);
    MQTTAsync_free(topic);
    return 1;
}

static void on_lost(void* context, char* cause) {
    (void)cause;
    client* c = context;
    c->connected = 0;
    g_lost_seen = 1;
}

static void on_connect_ok(void* context, MQTTAsync_successData* d) {
    (void)d;
    client* c = context;
    c->connecting = 0;
    c->connected = 1;
    /* Requests leave at once, as the gateway's reports do (the library never
     * sets TCP_NODELAY; Nagle's algorithm would hold a request for the
     * broker's acknowledgement of the one before). */
    setNoDelayToBroker(c->uri);
    /* Report topics: one subscription for all with one receiver (the
     * gateways' identities share the prefix), else this receiver's share. */
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    char filter[256];
    if (c->index == 0 && opt_receivers == 1 && opt_shards == 1) {
        MQTTAsync_subscribe(c->handle, "positioning/+", 1, &ro);
    } else if (c->index < opt_receivers) {
        for (int j = c->index; j < g_own; j += opt_receivers) {
            snprintf(filter, sizeof filter, "positioning/%s%04d", opt_prefix, own_gateway(j));
            MQTTAsync_subscribe(c->handle, filter, 1, &ro);
        }
    }
    if (c->index == 0 && opt_shard == 0 && !opt_return_on_signal) {
        MQTTAsync_subscribe(c->handle, "$SYS/broker/subscriptions/count", 0, &ro);
        MQTTAsync_subscribe(c->handle, "$SYS/broker/clients/connected", 0, &ro);
    }
    pthread_mutex_lock(&g_lock);
    if (g_lost_seen && g_return_ns == 0 && !opt_return_on_signal) g_return_ns = now_ns();
    pthread_mutex_unlock(&g_lock);
}

static void on_go_signal(int sig) {
    (void)sig;
    g_go_signalled = 1;
}

static void on_return_signal(int sig) {
    (void)sig;
    g_return_signalled = 1;
}

/* With --return-on-signal: the first look after the signal is the return. */
static void note_signalled_return(void) {
    if (!g_return_signalled) return;
    pthread_mutex_lock(&g_lock);
    if (g_return_ns == 0) g_return_ns = now_ns();
    pthread_mutex_unlock(&g_lock);
}

static void on_connect_fail(void* context, MQTTAsync_failureData* d) {
    (void)d;
    client* c = context;
    c->connecting = 0;
}

static void try_connect(client* c) {
    const int64_t t = now_ns();
    if (c->connected || c->connecting || t - c->last_try_ns < 100000000LL) return;
    c->last_try_ns = t;
    c->connecting = 1;
    MQTTAsync_connectOptions co = MQTTAsync_connectOptions_initializer;
    co.keepAliveInterval = 30;
    co.cleansession = 1;
    co.MQTTVersion = MQTTVERSION_3_1_1;
    co.onSuccess = on_connect_ok;
    co.onFailure = on_connect_fail;
    co.context = c;
    if (MQTTAsync_connect(c->handle, &co) != MQTTASYNC_SUCCESS) c->connecting = 0;
}

static void publish(int gw, const char* topic, const char* payload, int qos) {
    client* c = &g_client[opt_receivers + (gw / opt_shards) % opt_clients];
    if (!c->connected) return;
    MQTTAsync_message m = MQTTAsync_message_initializer;
    m.payload = (void*)payload;
    m.payloadlen = (int)strlen(payload);
    m.qos = qos;
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    MQTTAsync_sendMessage(c->handle, topic, &m, &ro);
}

static void identity(int gw, char* out, size_t size) {
    snprintf(out, size, "%s%04d", opt_prefix, gw);
}

static void send_bind(int gw, int tag) {
    char id[64], topic[96], payload[256];
    identity(gw, id, sizeof id);
    snprintf(topic, sizeof topic, "ser2dev/%s", id);
    snprintf(payload, sizeof payload,
             "{\"head\":{\"message_type\":5000},\"body\":{\"dev_id\":\"%s-%d\",\"tag_id\":\"%d\"}}",
             id, tag, tag);
    publish(gw, topic, payload, 1);
}

static void send_request(int gw, int tag) {
    char id[64], topic[96];
    identity(gw, id, sizeof id);
    snprintf(topic, sizeof topic, "app2dev/%s-%d", id, tag);
    const int64_t t = now_ns();
    pthread_mutex_lock(&g_lock);
    tag_queue* q = &g_gw[gw].q[tag];
    if (q->tail - q->head == QUEUE_CAP) ++q->head; /* oldest given up */
    q->sent[q->tail % QUEUE_CAP] = g_measuring ? t : -t;
    ++q->tail;
    if (g_measuring) ++g_sent_measured;
    pthread_mutex_unlock(&g_lock);
    publish(gw, topic, "{\"head\":{\"message_type\":3}}", opt_request_qos);
}

static int cmp_i64(const void* a, const void* b) {
    const int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
    return x < y ? -1 : x > y;
}

static double pct_ms(int64_t* v, size_t n, double p) {
    if (n == 0) return NAN;
    size_t i = (size_t)ceil(p / 100.0 * (double)n);
    if (i > 0) --i;
    if (i >= n) i = n - 1;
    return (double)v[i] / 1e6;
}

/* How far the meter's own pacing fell behind, in the measured window: the
 * most a request left after its time, and the requests it never got to (the
 * window ends on the clock, not when the last request is out). A meter that
 * falls behind measures itself, not the fleet. Main thread only. */
static int64_t g_max_lag_ns;
static long g_unsent_measured;

/* One round of requests over `seconds`: every device once a second, paced
 * evenly; keeps connections up meanwhile. Stops early when `until` says so,
 * and at the end of `seconds` even when behind. */
static void request_for(double seconds, int (*until)(void)) {
    const long per_second = (long)g_own * TAGS;
    const int64_t step = 1000000000LL / per_second;
    const int64_t end = now_ns() + (int64_t)(seconds * 1e9);
    int64_t next = now_ns();
    long k = 0;
    while (next < end) {
        for (int i = 0; i < opt_receivers + opt_clients; ++i) try_connect(&g_client[i]);
        note_signalled_return();
        const int64_t t = now_ns();
        if (g_measuring && t - next > g_max_lag_ns) g_max_lag_ns = t - next;
        if (t >= end) {
            if (g_measuring) g_unsent_measured += (end - next + step - 1) / step;
            return;
        }
        /* Up to 1 ms of requests at a time. */
        const int64_t batch_end = next + 1000000LL;
        while (next < batch_end && next < end) {
            const int gw = own_gateway((int)(k % g_own));
            const int tag = (int)((k / g_own) % TAGS) + 1;
            send_request(gw, tag);
            ++k;
            next += step;
        }
        sleep_until_ns(next);
        if (until && until()) return;
    }
}

static int all_back(void) {
    pthread_mutex_lock(&g_lock);
    const int done = g_return_ns != 0 && g_back == g_own;
    pthread_mutex_unlock(&g_lock);
    return done;
}

static void usage(void) {
    fprintf(stderr,
            "usage: gw_fleet_loadgen --broker URI[,URI...] --gateways N [--prefix P]\n"
            "       [--clients K] [--receivers R] [--warmup-seconds S] [--measure-seconds S]\n"
            "       [--recover-seconds S] [--no-restart] [--return-on-signal] [--out FILE]\n"
            "       [--shard I/M] [--go-on-signal] [--raw FILE] [--request-qos 0|1]\n");
    exit(2);
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
        if (!strcmp(a, "--no-restart")) {
            opt_restart = 0;
            continue;
        }
        if (!strcmp(a, "--return-on-signal")) {
            opt_return_on_signal = 1;
            continue;
        }
        if (!strcmp(a, "--go-on-signal")) {
            opt_go_on_signal = 1;
            continue;
        }
        if (v == NULL) usage();
        ++i;
        if (!strcmp(a, "--broker"))
            opt_broker = v;
        else if (!strcmp(a, "--gateways"))
            opt_gateways = atoi(v);
        else if (!strcmp(a, "--prefix"))
            opt_prefix = v;
        else if (!strcmp(a, "--clients"))
            opt_clients = atoi(v);
        else if (!strcmp(a, "--receivers"))
            opt_receivers = atoi(v);
        else if (!strcmp(a, "--warmup-seconds"))
            opt_warmup_s = atof(v);
        else if (!strcmp(a, "--measure-seconds"))
            opt_measure_s = atof(v);
        else if (!strcmp(a, "--recover-seconds"))
            opt_recover_s = atof(v);
        else if (!strcmp(a, "--out"))
            opt_out = v;
        else if (!strcmp(a, "--raw"))
            opt_raw = v;
        else if (!strcmp(a, "--request-qos"))
            opt_request_qos = atoi(v) == 1 ? 1 : 0;
        else if (!strcmp(a, "--shard")) {
            if (sscanf(v, "%d/%d", &opt_shard, &opt_shards) != 2) usage();
        } else
            usage();
    }
    if (opt_broker == NULL || opt_gateways <= 0) usage();
    if (opt_shards < 1 || opt_shard < 0 || opt_shard >= opt_shards || opt_shards > opt_gateways)
        usage();
    g_own = (opt_gateways - opt_shard + opt_shards - 1) / opt_shards;
    if (opt_clients <= 0) opt_clients = (g_own + 99) / 100;
    if (opt_receivers < 1 || opt_receivers > MAX_CLIENTS / 2) usage();
    if (opt_clients > MAX_CLIENTS - opt_receivers) opt_clients = MAX_CLIENTS - opt_receivers;
    char* brokers = strdup(opt_broker);
    for (char *save = NULL, *uri = strtok_r(brokers, ",", &save);
         uri != NULL && g_broker_count < MAX_BROKERS; uri = strtok_r(NULL, ",", &save))
        g_broker_uri[g_broker_count++] = uri;
    if (g_broker_count == 0) usage();
    if (opt_return_on_signal) signal(SIGUSR1, on_return_signal);
    if (opt_go_on_signal) signal(SIGUSR2, on_go_signal);
    g_gw = calloc((size_t)opt_gateways, sizeof *g_gw);
    if (g_gw == NULL) return 1;

    for (int i = 0; i < opt_receivers + opt_clients; ++i) {
        client* c = &g_client[i];
        c->index = i;
        c->uri = g_broker_uri[i % g_broker_count];
        char id[64];
        snprintf(id, sizeof id, "fleet-meter-%d-%d", (int)getpid(), i);
        MQTTAsync_createOptions cr = MQTTAsync_createOptions_initializer;
        cr.MQTTVersion = MQTTVERSION_3_1_1;
        cr.maxBufferedMessages = 200000;
        if (MQTTAsync_createWithOptions(&c->handle, c->uri, id, MQTTCLIENT_PERSISTENCE_NONE, NULL,
                                        &cr) != MQTTASYNC_SUCCESS)
            return 1;
        MQTTAsync_setCallbacks(c->handle, c, on_lost, on_message, NULL);
    }
    const int64_t start = now_ns();
    while (1) {
        int up = 0;
        for (int i = 0; i < opt_receivers + opt_clients; ++i) {
            try_connect(&g_client[i]);
            up += g_client[i].connected;
        }
        if (up == opt_receivers + opt_clients) break;
        if (now_ns() - start > 30000000000LL) {
            say("meter could not connect");
            return 1;
        }
        sleep_until_ns(now_ns() + 10000000LL);
    }
    sleep_until_ns(now_ns() + 500000000LL); /* the report subscription */

    /* Binds, again every 2 s for those not answered. */
    const int64_t bind_start = now_ns();
    for (;;) {
        int missing = 0;
        for (int j = 0; j < g_own; ++j) {
            const int gw = own_gateway(j);
            for (int tag = 1; tag <= TAGS; ++tag) {
                pthread_mutex_lock(&g_lock);
                const int bound = g_gw[gw].bound[tag];
                pthread_mutex_unlock(&g_lock);
                if (!bound) {
                    send_bind(gw, tag);
                    ++missing;
                }
            }
        }
        if (missing == 0) break;
        if (now_ns() - bind_start > 180000000000LL) {
            fprintf(stderr, "binds unanswered: %d\n", missing);
            return 1;
        }
        sleep_until_ns(now_ns() + 2000000000LL);
    }
    const double bind_s = (double)(now_ns() - bind_start) / 1e9;
    say("BOUND");
    while (opt_go_on_signal && !g_go_signalled) {
        for (int i = 0; i < opt_receivers + opt_clients; ++i) try_connect(&g_client[i]);
        sleep_until_ns(now_ns() + 10000000LL);
    }

    request_for(opt_warmup_s, NULL);
    pthread_mutex_lock(&g_lock);
    g_measuring = 1;
    pthread_mutex_unlock(&g_lock);
    say("MEASURE_START");
    request_for(opt_measure_s, NULL);
    pthread_mutex_lock(&g_lock);
    g_measuring = 0;
    pthread_mutex_unlock(&g_lock);
    /* Answers to the window's last requests are still on their way. */
    request_for(2, NULL);
    pthread_mutex_lock(&g_lock);
    const long sent = g_sent_measured, answered = g_answered_measured;
    qsort(g_latencies, g_lat_count, sizeof *g_latencies, cmp_i64);
    const double p50 = pct_ms(g_latencies, g_lat_count, 50);
    const double p99 = pct_ms(g_latencies, g_lat_count, 99);
    const double pmax = pct_ms(g_latencies, g_lat_count, 100);
    const long subs = g_subscriptions, conns = g_clients_connected;
    FILE* raw = opt_raw ? fopen(opt_raw, "w") : NULL;
    if (opt_raw && raw == NULL) return 1;
    for (size_t i = 0; raw && i < g_lat_count; ++i)
        fprintf(raw, "lat_us %lld\n", (long long)(g_latencies[i] / 1000));
    pthread_mutex_unlock(&g_lock);

    FILE* out = strcmp(opt_out, "-") ? fopen(opt_out, "w") : stdout;
    if (out == NULL) return 1;
    fprintf(out, "gateways %d\nrequests_per_s %d\nbind_s %.1f\n", g_own, g_own * TAGS, bind_s);
    fprintf(out, "sent %ld\nanswered %ld\nanswered_share %.5f\n", sent, answered,
            sent ? (double)answered / (double)sent : 0.0);
    fprintf(out, "p50_ms %.2f\np99_ms %.2f\nmax_ms %.2f\n", p50, p99, pmax);
    fprintf(out, "broker_subscriptions %ld\nbroker_clients %ld\n", subs, conns);
    fprintf(out, "meter_max_lag_ms %.1f\nmeter_unsent %ld\n", (double)g_max_lag_ns / 1e6,
            g_unsent_measured);
    fflush(out);
    if (!opt_restart) return 0;

    say("RESTART_NOW");
    /* Until the return and every gateway back, or the deadline after the return. */
    const int64_t restart_asked = now_ns();
    for (;;) {
        request_for(0.1, all_back);
        pthread_mutex_lock(&g_lock);
        const int64_t ret = g_return_ns;
        pthread_mutex_unlock(&g_lock);
        if (all_back()) break;
        if (ret != 0 && now_ns() - ret > (int64_t)(opt_recover_s * 1e9)) break;
        if (ret == 0 && now_ns() - restart_asked > 120000000000LL) break;
    }
    pthread_mutex_lock(&g_lock);
    int64_t* back = calloc((size_t)opt_gateways, sizeof *back);
    size_t n = 0;
    for (int gw = 0; gw < opt_gateways; ++gw)
        if (is_own(gw) && g_gw[gw].back_ns) back[n++] = g_gw[gw].back_ns - g_return_ns;
    if (raw) {
        fprintf(raw, "return_ns %lld\n", (long long)g_return_ns);
        for (size_t i = 0; i < n; ++i)
            fprintf(raw, "back_ns %lld\n", (long long)(back[i] + g_return_ns));
        fclose(raw);
    }
    qsort(back, n, sizeof *back, cmp_i64);
    /* The most gateways that came back within any 100 ms. */
    size_t peak = 0;
    for (size_t i = 0, j = 0; i < n; ++i) {
        while (back[i] - back[j] > 100000000LL) ++j;
        if (i - j + 1 > peak) peak = i - j + 1;
    }
    fprintf(out, "came_back %zu\n", n);
    fprintf(out, "back_first_ms %.0f\nback_p10_ms %.0f\nback_p50_ms %.0f\nback_p90_ms %.0f\n",
            pct_ms(back, n, 0.0001), pct_ms(back, n, 10), pct_ms(back, n, 50), pct_ms(back, n, 90));
    fprintf(out, "all_back_ms %.0f\nback_peak_per_100ms %zu\n", pct_ms(back, n, 100), peak);
    pthread_mutex_unlock(&g_lock);
    free(back);
    if (out != stdout) fclose(out);
    for (int i = 0; i < opt_receivers + opt_clients; ++i) MQTTAsync_destroy(&g_client[i].handle);
    free(brokers);
    free(g_latencies);
    free(g_gw);
    return 0;
}
