/* gw_loadgen: load generator and meter for the gateway and the floor.
 *
 * It binds N remote devices ("app2dev/<prefix>1" .. N, device i to tag i) with
 * bind commands on "ser2dev/<identity>", then sends position requests at
 * offered rates, round robin over the devices, and matches every position
 * report on "positioning/<identity>" to its request. Meanwhile it samples the
 * answering process (--pid) from /proc: CPU time (per-thread schedstat, in
 * nanoseconds, and utime+stime), resident memory (VmRSS, VmHWM) and context
 * switches summed over /proc/PID/task/<tid>/status.
 *
 * Matching: a report carries only the tag number, not a request id. Each tag
 * has its own first-in-first-out queue of outstanding requests (send time and
 * step); a report of tag n completes the oldest outstanding request of tag n.
 * This is exact as long as reports of one tag come back in the order of its
 * requests and none is lost: the requests of one device travel on one
 * connection, the answering client handles them one at a time in arrival
 * order and publishes the reports in that order on one connection, and
 * MQTT keeps the order of one publisher's messages on a topic at QoS 1. Every
 * step waits for all its reports (or a deadline) before the next begins, so a
 * lost report shows as "lost" in its own step instead of shifting later ones.
 * Reports that arrive with an empty queue (bind answers, warm-up probes) count
 * as unmatched and are ignored.
 *
 * Threads: main paces the requests and runs the steps; the Paho library's
 * threads deliver reports (on_report). g_lock guards the tag queues and the
 * step results they fill.
 *
 * Modes: --only-steps ends the run after the fixed-rate steps (200/s at QoS 1
 * and 0, 2,000/s); --bind-storm S sends, after the idle window, bind commands
 * at --bind-rate for S seconds in place of any request.
 *
 * Output: "key value" lines in --out (one figure per line, read by
 * scripts/bench.sh), progress on standard error.
 */
#include <MQTTAsync.h>
#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "bench_clock.h"
#include "broker_socket.h"

#define MAX_DEVICES 20
#define QUEUE_CAP 65536 /* outstanding requests per tag (power of two) */
#define MAX_STEPS 64

static void sleep_ms(int ms) {
    sleep_until_ns(now_ns() + (int64_t)ms * 1000000LL);
}

/* ---- settings ---- */
static const char* opt_broker;
static const char* opt_identity;
static const char* opt_out = "-";
static const char* opt_prefix = "bench-dev-";
static const char* opt_label = "target";
static int opt_pid;
static int opt_broker_pid; /* the broker, sampled beside --pid in the CPU steps when given */
static int opt_devices = MAX_DEVICES;
static double opt_step_s = 10;
static double opt_search_s = 2;
static double opt_overload_s = 4;
static double opt_recovery_s = 5;
static double opt_idle_s = 10;
static double opt_max_p99_ms = 50;
static double opt_search_start = 1000;
static double opt_search_cap = 40000;
static double opt_total = 0; /* requests over the whole run, topped up by a soak step */
static double opt_drain_s = 30;
static double opt_max_backlog = 20000; /* outstanding requests at which sending pauses */
static int opt_nodelay = 1;
static int opt_sample_only;
static int opt_only_steps;    /* stop after the fixed-rate steps */
static double opt_bind_storm; /* seconds of re-binding in place of the steps */
static double opt_bind_rate = 200;
static int opt_report_qos =
    0; /* QoS of the report subscription: 0 spares the meter a PUBACK per report */

/* ---- /proc sampling of the answering process ---- */
typedef struct {
    int64_t t_ns;
    int64_t cpu_ns;      /* sum of per-thread schedstat run time */
    long utime, stime;   /* clock ticks, whole process */
    long vcsw, nvcsw;    /* summed over current threads */
    long rss_kb, hwm_kb; /* VmRSS, VmHWM */
    long syscr;          /* read-type system calls (/proc/PID/io), -1 if unreadable */
    int threads;
} proc_sample;

static long status_field(const char* path, const char* key) {
    FILE* f = fopen(path, "r");
    if (f == NULL) return -1;
    char line[256];
    size_t key_len = strlen(key);
    long value = -1;
    while (fgets(line, sizeof line, f) != NULL) {
        if (strncmp(line, key, key_len) == 0 && line[key_len] == ':') {
            value = strtol(line + key_len + 1, NULL, 10);
            break;
        }
    }
    fclose(f);
    return value;
}

static proc_sample sample_proc(int pid) {
    proc_sample s;
    memset(&s, 0, sizeof s);
    s.t_ns = now_ns();
    s.syscr = -1;
    if (pid <= 0) return s;
    char path[128];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* f = fopen(path, "r");
    if (f != NULL) {
        char buf[1024];
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        buf[n] = '\0';
        fclose(f);
        char* p = strrchr(buf, ')'); /* the command name may hold spaces */
        if (p != NULL) {
            /* fields after ")": state(3) ... utime(14) stime(15) */
            int field = 2;
            for (char* tok = strtok(p + 1, " "); tok != NULL; tok = strtok(NULL, " ")) {
                ++field;
                if (field == 14) s.utime = strtol(tok, NULL, 10);
                if (field == 15) {
                    s.stime = strtol(tok, NULL, 10);
                    break;
                }
            }
        }
    }
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    s.rss_kb = status_field(path, "VmRSS");
    s.hwm_kb = status_field(path, "VmHWM");
    snprintf(path, sizeof path, "/proc/%d/io", pid);
    s.syscr = status_field(path, "syscr");
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR* dir = opendir(path);
    if (dir != NULL) {
        struct dirent* e;
        while ((e = readdir(dir)) != NULL) {
            if (!isdigit((unsigned char)e->d_name[0])) continue;
            char tpath[320];
            snprintf(tpath, sizeof tpath, "/proc/%d/task/%s/status", pid, e->d_name);
            long v = status_field(tpath, "voluntary_ctxt_switches");
            long nv = status_field(tpath, "nonvoluntary_ctxt_switches");
            if (v > 0) s.vcsw += v;
            if (nv > 0) s.nvcsw += nv;
            snprintf(tpath, sizeof tpath, "/proc/%d/task/%s/schedstat", pid, e->d_name);
            FILE* sf = fopen(tpath, "r");
            if (sf != NULL) {
                long long run = 0;
                if (fscanf(sf, "%lld", &run) == 1) s.cpu_ns += run;
                fclose(sf);
            }
            ++s.threads;
        }
        closedir(dir);
    }
    return s;
}

/* ---- output ---- */
static FILE* g_out;

static void vline(FILE* f, const char* head, const char* sep, const char* fmt, va_list ap) {
    fprintf(f, "%s%s", head, sep);
    vfprintf(f, fmt, ap);
    fputc('\n', f);
    fflush(f);
}

/* One figure: "key value". */
static void put(const char* key, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vline(g_out, key, " ", fmt, ap);
    va_end(ap);
}

/* One progress line on standard error. */
static void note(const char* fmt, ...) {
    char head[64];
    snprintf(head, sizeof head, "[loadgen %s]", opt_label);
    va_list ap;
    va_start(ap, fmt);
    vline(stderr, head, " ", fmt, ap);
    va_end(ap);
}

/* ---- steps and matching ---- */
typedef struct {
    int64_t send_ns;
    int64_t latency_ns;
} reply_sample;

typedef struct {
    char name[32];
    double rate;
    int qos;
    long sent;
    long answered;
    long dropped_samples; /* replies beyond the sample buffer (still counted) */
    long skipped;         /* requests not sent because the backlog was at its bound */
    long refused;         /* sends the library refused (retried at the next tick) */
    int refused_rc;       /* the library's last refusal code */
    int64_t t_start, t_send_end, t_last_reply;
    int64_t max_latency_ns;
    reply_sample* samples;
    long cap;
} step;

typedef struct {
    int64_t send_ns;
    int step;
} pending;

static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
/* guarded by g_lock: */
static pending* g_queue[MAX_DEVICES + 1];
static unsigned g_head[MAX_DEVICES + 1], g_tail[MAX_DEVICES + 1];
static long g_unmatched[MAX_DEVICES + 1];
static long g_foreign; /* reports naming no bound tag */
static step g_steps[MAX_STEPS];
static int g_step_count;

static MQTTAsync g_pub, g_sub;
static char g_topics[MAX_DEVICES + 1][128];
static char g_position_topic[256];
static char g_command_topic[256];
static volatile int g_connected_pub, g_connected_sub, g_subscribed;

static int report_tag(const char* payload, int len) {
    static const char key[] = "\"id\":";
    const int key_len = (int)sizeof key - 1;
    for (int i = 0; i + key_len < len; ++i) {
        if (memcmp(payload + i, key, (size_t)key_len) != 0) continue;
        int tag = 0, digits = 0;
        for (int j = i + key_len; j < len && isdigit((unsigned char)payload[j]) && digits < 4;
             ++j, ++digits)
            tag = tag * 10 + (payload[j] - '0');
        return digits > 0 ? tag : -1;
    }
    return -1;
}

static int on_report(void* context, char* topic, int topic_len, MQTTAsync_message* message) {
    (void)context;
    (void)topic_len;
    int64_t t = now_ns();
    int tag = report_tag((const char*)message->payload, message->payloadlen);
    pthread_mutex_lock(&g_lock);
    if (tag < 1 || tag > opt_devices) {
        ++g_foreign;
    } else if (g_head[tag] == g_tail[tag]) {
        ++g_unmatched[tag];
    } else {
        pending p = g_queue[tag][g_head[tag] & (QUEUE_CAP - 1)];
        ++g_head[tag];
        step* s = &g_steps[p.step];
        int64_t lat = t - p.send_ns;
        if (s->answered < s->cap) {
            s->samples[s->answered].send_ns = p.send_ns;
            s->samples[s->answered].latency_ns = lat;
        } else {
            ++s->dropped_samples;
        }
        ++s->answered;
        if (lat > s->max_latency_ns) s->max_latency_ns = lat;
        s->t_last_reply = t;
    }
    pthread_mutex_unlock(&g_lock);
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
}

static void on_sub_ok(void* context, MQTTAsync_successData* response) {
    (void)context;
    (void)response;
    g_subscribed = 1;
}

static void on_fail(void* context, MQTTAsync_failureData* response) {
    fprintf(stderr, "loadgen: %s failed: %d %s\n", (const char*)context,
            response ? response->code : 0, response && response->message ? response->message : "");
}

static void on_connected(void* context, char* cause) {
    (void)cause;
    if (opt_nodelay) setNoDelayToBroker(opt_broker);
    if (context == (void*)&g_sub) {
        MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
        opts.onSuccess = on_sub_ok;
        opts.onFailure = on_fail;
        opts.context = (void*)"subscribe";
        MQTTAsync_subscribe(g_sub, g_position_topic, opt_report_qos, &opts);
        g_connected_sub = 1;
    } else {
        g_connected_pub = 1;
    }
}

static void on_lost(void* context, char* cause) {
    (void)context;
    fprintf(stderr, "loadgen: connection lost: %s\n", cause ? cause : "");
}

static int connect_client(MQTTAsync* c, const char* suffix, int with_reports) {
    char id[128];
    snprintf(id, sizeof id, "gw-loadgen-%d-%s", (int)getpid(), suffix);
    MQTTAsync_createOptions copts = MQTTAsync_createOptions_initializer;
    copts.sendWhileDisconnected = 0;
    /* The library refuses a send (MQTTASYNC_MAX_BUFFERED_MESSAGES) while this
     * many of the client's publishes wait for its sending thread, connected or
     * not; its default of 100 made the generator miss its own pace near the
     * top rates. Queued here, a request's wait counts in its latency. */
    copts.maxBufferedMessages = 65535;
    if (MQTTAsync_createWithOptions(c, opt_broker, id, MQTTCLIENT_PERSISTENCE_NONE, NULL, &copts) !=
        MQTTASYNC_SUCCESS)
        return -1;
    MQTTAsync_setCallbacks(*c, c, on_lost, with_reports ? on_report : NULL, NULL);
    MQTTAsync_setConnected(*c, c, on_connected);
    MQTTAsync_connectOptions conn = MQTTAsync_connectOptions_initializer;
    conn.keepAliveInterval = 60;
    conn.cleansession = 1;
    conn.maxInflight = 65535;
    conn.onFailure = on_fail;
    conn.context = (void*)"connect";
    return MQTTAsync_connect(*c, &conn) == MQTTASYNC_SUCCESS ? 0 : -1;
}

static int publish(const char* topic, const char* payload, int qos) {
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = (void*)payload;
    msg.payloadlen = (int)strlen(payload);
    msg.qos = qos;
    return MQTTAsync_sendMessage(g_pub, topic, &msg, NULL);
}

static const char k_request[] = "{\"head\":{\"message_type\":3}}";

static long total_unmatched(int from, int to) {
    long n = 0;
    pthread_mutex_lock(&g_lock);
    for (int t = from; t <= to; ++t) n += g_unmatched[t];
    pthread_mutex_unlock(&g_lock);
    return n;
}

static long unmatched_of(int d) {
    pthread_mutex_lock(&g_lock);
    long n = g_unmatched[d];
    pthread_mutex_unlock(&g_lock);
    return n;
}

static void publish_bind(int d) {
    char payload[256];
    snprintf(payload, sizeof payload,
             "{\"head\":{\"message_type\":5000},\"body\":{\"dev_id\":\"%s%d\",\"tag_id\":\"%d\"}}",
             opt_prefix, d, d);
    publish(g_command_topic, payload, 1);
}

/* Waits until no report has come for 300 ms. */
static void wait_reports_quiet(void) {
    long before;
    do {
        before = total_unmatched(1, opt_devices);
        sleep_ms(300);
    } while (total_unmatched(1, opt_devices) != before);
}

/* Binds every device and waits until each one's request topic answers. One
 * device at a time: the answer to a bind comes before the request topic is
 * subscribed, so each device is probed until a report beyond the bind answer
 * comes back, and only then is the next one bound. (Binding all at once also
 * works against the floor, but sends bind commands into a gateway while it is
 * subscribing.) */
static int bind_devices(void) {
    for (int d = 1; d <= opt_devices; ++d) {
        const long before = unmatched_of(d);
        publish_bind(d);
        int64_t deadline = now_ns() + 10000000000LL;
        while (unmatched_of(d) < before + 1) {
            if (now_ns() > deadline) {
                note("no answer to the bind command of device %d", d);
                return -1;
            }
            sleep_ms(2);
        }
        while (unmatched_of(d) < before + 2) {
            if (now_ns() > deadline) {
                note("device %d bound but its requests are not answered", d);
                return -1;
            }
            publish(g_topics[d], k_request, 1);
            sleep_ms(20);
        }
    }
    /* Let the last probe answers arrive before anything is matched. */
    wait_reports_quiet();
    return 0;
}

/* Bind commands at --bind-rate for SECONDS, round robin over the bound
 * devices, each to its own tag again: for the gateway every one is a change
 * of its table (saved, with a state directory, at most once a second).
 * Returns the number sent. */
static long bind_storm(double seconds) {
    const int64_t t0 = now_ns(), end = t0 + (int64_t)(seconds * 1e9);
    long sent = 0;
    for (int64_t t = t0; t < end; t = now_ns()) {
        const long due = (long)((double)(t - t0) * opt_bind_rate / 1e9) + 1;
        while (sent < due) publish_bind((int)(sent++ % opt_devices) + 1);
        sleep_until_ns(t + 1000000);
    }
    return sent;
}

static int cmp_i64(const void* a, const void* b) {
    int64_t x = *(const int64_t*)a, y = *(const int64_t*)b;
    return (x > y) - (x < y);
}

/* Percentiles of the latencies of the samples with send_ns >= from_ns, in ms. */
typedef struct {
    long n;
    double p50, p90, p99, max;
} percentiles;

static percentiles step_percentiles(const step* s, int64_t from_ns) {
    percentiles r = {0, 0, 0, 0, 0};
    long n = s->answered < s->cap ? s->answered : s->cap;
    int64_t* v = malloc(sizeof(int64_t) * (size_t)(n > 0 ? n : 1));
    long k = 0;
    for (long i = 0; i < n; ++i)
        if (s->samples[i].send_ns >= from_ns) v[k++] = s->samples[i].latency_ns;
    if (k > 0) {
        qsort(v, (size_t)k, sizeof v[0], cmp_i64);
        r.n = k;
        r.p50 = (double)v[(long)(0.50 * (double)(k - 1))] / 1e6;
        r.p90 = (double)v[(long)(0.90 * (double)(k - 1))] / 1e6;
        r.p99 = (double)v[(long)(0.99 * (double)(k - 1))] / 1e6;
        r.max = (double)v[k - 1] / 1e6;
    }
    free(v);
    return r;
}

static step* new_step(const char* name, double rate, int qos, double seconds) {
    if (g_step_count >= MAX_STEPS) {
        note("too many steps");
        exit(1);
    }
    step* s = &g_steps[g_step_count];
    memset(s, 0, sizeof *s);
    snprintf(s->name, sizeof s->name, "%s", name);
    s->rate = rate;
    s->qos = qos;
    s->cap = (long)(rate * seconds * 1.05) + 1000;
    if (s->cap > 4000000) s->cap = 4000000;
    s->samples = malloc(sizeof(reply_sample) * (size_t)s->cap);
    if (s->samples == NULL) {
        note("out of memory");
        exit(1);
    }
    ++g_step_count;
    return s;
}

static long step_answered(const step* s) {
    pthread_mutex_lock(&g_lock);
    long n = s->answered;
    pthread_mutex_unlock(&g_lock);
    return n;
}

/* Requests sent and not yet answered, over all steps. */
static long outstanding(void) {
    long n = 0;
    pthread_mutex_lock(&g_lock);
    for (int t = 1; t <= opt_devices; ++t) n += (long)(g_tail[t] - g_head[t]);
    pthread_mutex_unlock(&g_lock);
    return n;
}

/* Waits until nothing is outstanding; a step that overloaded the target
 * must not spill into the next one. Requests still unanswered after the
 * wait are given up (they stay counted as not answered in their step): kept
 * in the per-tag queues, each later report would be matched to the request
 * before its own and every later figure would be wrong. */
static void settle(void) {
    int64_t deadline = now_ns() + (int64_t)(opt_drain_s * 2e9);
    long left;
    while ((left = outstanding()) > 0) {
        if (now_ns() > deadline) {
            note("%ld requests still unanswered; given up", left);
            pthread_mutex_lock(&g_lock);
            for (int t = 1; t <= opt_devices; ++t) g_head[t] = g_tail[t];
            pthread_mutex_unlock(&g_lock);
            return;
        }
        sleep_ms(5);
    }
}

/* Sends one request for step s; returns 0 when sent. */
static int send_request(step* s, long i) {
    int tag = (int)(i % opt_devices) + 1;
    pthread_mutex_lock(&g_lock);
    if (g_tail[tag] - g_head[tag] >= QUEUE_CAP) {
        pthread_mutex_unlock(&g_lock);
        return -1;
    }
    pending* p = &g_queue[tag][g_tail[tag] & (QUEUE_CAP - 1)];
    p->step = (int)(s - g_steps);
    p->send_ns = now_ns();
    ++g_tail[tag];
    ++s->sent;
    pthread_mutex_unlock(&g_lock);
    const int rc = publish(g_topics[tag], k_request, s->qos);
    if (rc != MQTTASYNC_SUCCESS) {
        pthread_mutex_lock(&g_lock); /* only this thread adds, so ours is still the last one */
        --g_tail[tag];
        --s->sent;
        ++s->refused;
        s->refused_rc = rc;
        pthread_mutex_unlock(&g_lock);
        return -1;
    }
    return 0;
}

/* Paced sending: each tick sends what is due by then. stop(s) may end the
 * step early (returns nonzero). */
typedef int (*stop_fn)(step* s, int64_t now);

static void pace(step* s, double seconds, stop_fn stop) {
    static long counter; /* round robin over the devices across steps */
    const int64_t t0 = now_ns();
    s->t_start = t0;
    const int64_t end = t0 + (int64_t)(seconds * 1e9);
    long sent_here = 0;
    int64_t tick = (int64_t)(1e9 / s->rate);
    if (tick > 1000000) tick = 1000000;
    if (tick < 200000) tick = 200000;
    for (;;) {
        int64_t t = now_ns();
        if (t >= end || (stop != NULL && stop(s, t))) break;
        long due = (long)((double)(t - t0) * s->rate / 1e9) + 1;
        /* Far beyond what the target takes: the backlog would only grow, and
         * with it the library's per-message costs; hold back (the sent rate
         * shows it) and skip what falls due meanwhile. */
        if ((double)(s->sent - step_answered(s)) >= opt_max_backlog) {
            s->skipped += due - sent_here;
            sent_here = due;
        }
        while (sent_here < due) {
            if (send_request(s, counter++) == 0)
                ++sent_here;
            else
                break;
        }
        sleep_until_ns(t + tick);
    }
    s->t_send_end = now_ns();
}

/* Waits until every request of s is answered or the deadline passes. */
static int drain(step* s, double seconds) {
    int64_t deadline = now_ns() + (int64_t)(seconds * 1e9);
    while (step_answered(s) < s->sent) {
        if (now_ns() > deadline) return -1;
        sleep_ms(2);
    }
    return 0;
}

static void put_step(const step* s, const percentiles* p) {
    char key[96];
#define PUT(field, fmt, value)                              \
    do {                                                    \
        snprintf(key, sizeof key, "%s.%s", s->name, field); \
        put(key, fmt, value);                               \
    } while (0)
    double send_s = (double)(s->t_send_end - s->t_start) / 1e9;
    PUT("offered_rate", "%.0f", s->rate);
    PUT("qos", "%d", s->qos);
    PUT("sent", "%ld", s->sent);
    PUT("answered", "%ld", s->answered);
    PUT("lost", "%ld", s->sent - s->answered);
    PUT("sent_rate", "%.1f", send_s > 0 ? (double)s->sent / send_s : 0.0);
    PUT("skipped", "%ld", s->skipped);
    PUT("refused", "%ld", s->refused);
    PUT("p50_ms", "%.3f", p->p50);
    PUT("p90_ms", "%.3f", p->p90);
    PUT("p99_ms", "%.3f", p->p99);
    PUT("max_ms", "%.3f", p->max);
#undef PUT
}

static void put_cpu(const char* prefix, const proc_sample* a, const proc_sample* b, double units,
                    const char* unit) {
    char key[96];
    double seconds = (double)(b->t_ns - a->t_ns) / 1e9;
    double cpu_ms = (double)(b->cpu_ns - a->cpu_ns) / 1e6;
    double ticks_ms = (double)((b->utime + b->stime) - (a->utime + a->stime)) * 1000.0 /
                      (double)sysconf(_SC_CLK_TCK);
    snprintf(key, sizeof key, "%s.seconds", prefix);
    put(key, "%.3f", seconds);
    snprintf(key, sizeof key, "%s.cpu_ms", prefix);
    put(key, "%.3f", cpu_ms);
    snprintf(key, sizeof key, "%s.cpu_ticks_ms", prefix);
    put(key, "%.1f", ticks_ms);
    snprintf(key, sizeof key, "%s.cpu_percent", prefix);
    put(key, "%.4f", seconds > 0 ? cpu_ms / 10.0 / seconds : 0.0);
    snprintf(key, sizeof key, "%s.wakeups_per_s", prefix);
    put(key, "%.2f", seconds > 0 ? (double)(b->vcsw - a->vcsw) / seconds : 0.0);
    snprintf(key, sizeof key, "%s.involuntary_per_s", prefix);
    put(key, "%.2f", seconds > 0 ? (double)(b->nvcsw - a->nvcsw) / seconds : 0.0);
    if (a->syscr >= 0 && b->syscr >= 0) {
        snprintf(key, sizeof key, "%s.reads_per_s", prefix);
        put(key, "%.1f", seconds > 0 ? (double)(b->syscr - a->syscr) / seconds : 0.0);
    }
    snprintf(key, sizeof key, "%s.rss_kib", prefix);
    put(key, "%ld", b->rss_kb);
    snprintf(key, sizeof key, "%s.threads", prefix);
    put(key, "%d", b->threads);
    if (units > 0) {
        snprintf(key, sizeof key, "%s.cpu_ms_per_1000_%s", prefix, unit);
        put(key, "%.3f", cpu_ms * 1000.0 / units);
    }
}

/* One measured step at a fixed rate: pace, drain, report. Returns the step. */
static step* measured_step(const char* name, double rate, int qos, double seconds, int with_cpu) {
    settle();
    proc_sample a = sample_proc(opt_pid);
    proc_sample ba = sample_proc(opt_broker_pid);
    step* s = new_step(name, rate, qos, seconds);
    pace(s, seconds, NULL);
    int drained = drain(s, opt_drain_s);
    proc_sample b = sample_proc(opt_pid);
    proc_sample bb = sample_proc(opt_broker_pid);
    percentiles p = step_percentiles(s, 0);
    put_step(s, &p);
    if (with_cpu) put_cpu(name, &a, &b, (double)s->sent, "requests");
    if (with_cpu && opt_broker_pid > 0 && s->sent > 0) {
        /* On loopback a segment's receive work runs in the sending process's system
           call, so how the answering process sends moves work between it and the
           broker: the broker's share, and the sum, show whether a change saved work
           or only moved it. */
        char key[96];
        snprintf(key, sizeof key, "%s.broker_cpu_ms_per_1000_requests", name);
        put(key, "%.3f", (double)(bb.cpu_ns - ba.cpu_ns) / 1e6 * 1000.0 / (double)s->sent);
    }
    note("%-12s rate %6.0f qos %d sent %7ld answered %7ld p50 %.3f p90 %.3f p99 %.3f max %.3f ms%s",
         name, rate, qos, s->sent, s->answered, p.p50, p.p90, p.p99, p.max,
         drained == 0 ? "" : " (not drained)");
    return s;
}

static int sustained(const step* s, const percentiles* p, double seconds) {
    double send_s = (double)(s->t_send_end - s->t_start) / 1e9;
    return s->answered == s->sent && s->skipped == 0 && p->p99 <= opt_max_p99_ms && send_s > 0 &&
           (double)s->sent >= 0.97 * s->rate * seconds;
}

/* Highest rate at which every request is answered with p99 under the bound:
 * a geometric ladder up to the first failure, then bisection. */
static double search_max_rate(long* requests) {
    double pass = 0, fail = 0;
    double rate = opt_search_start;
    char name[32];
    int n = 0;
    for (;;) {
        snprintf(name, sizeof name, "search%d", n++);
        settle();
        step* s = new_step(name, rate, 1, opt_search_s);
        pace(s, opt_search_s, NULL);
        drain(s, opt_drain_s);
        percentiles p = step_percentiles(s, 0);
        *requests += s->sent;
        int ok = sustained(s, &p, opt_search_s);
        note(
            "search rate %6.0f sent %7ld answered %7ld p99 %.3f ms skipped %ld refused %ld (rc "
            "%d): %s",
            rate, s->sent, s->answered, p.p99, s->skipped, s->refused, s->refused_rc,
            ok ? "sustained" : "not sustained");
        free(s->samples);
        s->samples = NULL;
        s->cap = 0;
        --g_step_count; /* search steps are not kept */
        sleep_ms(300);
        if (ok) {
            pass = rate;
            if (fail == 0) {
                if (rate >= opt_search_cap) break;
                rate = fmin(rate * 1.5, opt_search_cap);
                continue;
            }
        } else {
            fail = rate;
            if (pass == 0 && rate <= 100) break;
            if (pass == 0) {
                rate /= 2;
                continue;
            }
        }
        if (fail > 0 && pass > 0 && (fail - pass) / pass < 0.08) break;
        rate = (pass + fail) / 2;
    }
    return pass;
}

static const step* g_overload;
static int64_t g_drain_end;

static int recovery_done(step* s, int64_t t) {
    (void)s;
    if (g_drain_end == 0) {
        pthread_mutex_lock(&g_lock);
        if (g_overload->answered >= g_overload->sent) g_drain_end = g_overload->t_last_reply;
        pthread_mutex_unlock(&g_lock);
    }
    return g_drain_end != 0 && t - g_drain_end >= (int64_t)(opt_recovery_s * 1e9);
}

/* After the fixed-rate steps: the highest sustained rate, 10,000/s, an
 * overload with 200/s after it, and the soak up to --total-requests.
 * Returns the resident memory before the soak (KiB). */
static long beyond_fixed_rates(long* requests, step* s200) {
    /* Highest sustained rate, before the fixed 10,000/s step: a client that
     * falls behind there can take minutes to work off its backlog, and
     * answers still draining would make every search step fail. */
    sleep_ms(500);
    double max_rate = search_max_rate(requests);
    put("max_sustained_rate", "%.0f", max_rate);
    note("highest sustained rate %.0f requests/s", max_rate);

    settle();
    step* s10k = measured_step("lat10000", 10000, 1, opt_step_s, 1);
    *requests += s10k->sent;
    sleep_ms(500);

    /* Overload, then 200/s straight after it: how long the backlog takes to
     * drain and whether requests stay slow once it has. */
    settle();
    double over_rate = fmax(2.5 * max_rate, 5000);
    step* so = new_step("overload", over_rate, 1, opt_overload_s);
    pace(so, opt_overload_s, NULL);
    g_overload = so;
    g_drain_end = 0;
    step* sr = new_step("recovery", 200, 1, opt_recovery_s + opt_drain_s);
    pace(sr, opt_recovery_s + opt_drain_s, recovery_done);
    drain(so, opt_drain_s);
    drain(sr, opt_drain_s);
    *requests += so->sent + sr->sent;
    {
        percentiles po = step_percentiles(so, 0);
        put_step(so, &po);
        put("overload.backlog_drain_ms", "%.1f",
            g_drain_end ? (double)(g_drain_end - so->t_send_end) / 1e6 : -1.0);
        /* Recovery: from the end of the overload to the answer of the last
         * slow request of the 200/s stream after it (slow: above 3 x the p99
         * of the earlier 200/s step, at least 2 ms) that was not alone: one
         * more slow request was sent within 100 ms of it. The 200/s stream
         * is queued behind the backlog, so this is at least the drain time;
         * a target that stays slow once its backlog is gone shows more,
         * while a single late answer seconds later (a scheduling hiccup of
         * the machine, seen for both targets) does not count as slowness. */
        percentiles p200 = step_percentiles(s200, 0);
        double slow_ms = fmax(2.0, 3.0 * p200.p99);
        const int64_t neighbour_ns = 100 * 1000000LL;
        int64_t last_slow_reply = 0;
        long n = sr->answered < sr->cap ? sr->answered : sr->cap;
        long n_slow = 0;
        int64_t* slow_sent = malloc(sizeof(int64_t) * (size_t)(n > 0 ? n : 1));
        for (long i = 0; i < n; ++i) {
            if ((double)sr->samples[i].latency_ns / 1e6 > slow_ms)
                slow_sent[n_slow++] = sr->samples[i].send_ns;
        }
        for (long i = 0; i < n; ++i) {
            const reply_sample* r = &sr->samples[i];
            if ((double)r->latency_ns / 1e6 <= slow_ms ||
                r->send_ns + r->latency_ns <= last_slow_reply)
                continue;
            int accompanied = 0;
            for (long j = 0; j < n_slow && !accompanied; ++j) {
                const int64_t d = slow_sent[j] - r->send_ns;
                accompanied = d != 0 && d <= neighbour_ns && d >= -neighbour_ns;
            }
            if (accompanied) last_slow_reply = r->send_ns + r->latency_ns;
        }
        free(slow_sent);
        percentiles pr = step_percentiles(sr, 0);
        put_step(sr, &pr);
        put("recovery.slow_threshold_ms", "%.3f", slow_ms);
        double total_ms = last_slow_reply ? (double)(last_slow_reply - so->t_send_end) / 1e6 : 0.0;
        put("recovery.total_ms", "%.1f", total_ms);
        put("recovery.after_drain_ms", "%.1f",
            g_drain_end && last_slow_reply > g_drain_end
                ? (double)(last_slow_reply - g_drain_end) / 1e6
                : 0.0);
        note(
            "overload %.0f/s sent %ld: backlog drained in %.0f ms; fast again %.0f ms after the "
            "overload; "
            "p99 of 200/s after it %.3f ms",
            over_rate, so->sent, g_drain_end ? (double)(g_drain_end - so->t_send_end) / 1e6 : -1.0,
            total_ms, pr.p99);
    }

    /* Soak: top the run up to --total-requests at a rate it sustains, to show
     * whether memory grows with the number of requests. */
    settle();
    const long rss_before_soak = sample_proc(opt_pid).rss_kb;
    if (opt_total > (double)*requests && max_rate > 0) {
        double rate = fmax(200, 0.5 * max_rate);
        double seconds = (opt_total - (double)*requests) / rate;
        step* ss = new_step("soak", rate, 1, seconds);
        pace(ss, seconds, NULL);
        drain(ss, opt_drain_s);
        *requests += ss->sent;
        percentiles ps = step_percentiles(ss, 0);
        put_step(ss, &ps);
        note("soak %.0f/s for %.0f s: sent %ld answered %ld", rate, seconds, ss->sent,
             ss->answered);
    }
    return rss_before_soak;
}

/* The bind storm in place of the request steps: CPU over the storm and until
 * its answers have come. Returns the resident memory after it (KiB). */
static long storm_step(void) {
    const long answers_before = total_unmatched(1, opt_devices);
    proc_sample a = sample_proc(opt_pid);
    const long binds = bind_storm(opt_bind_storm);
    wait_reports_quiet();
    proc_sample b = sample_proc(opt_pid);
    put_cpu("storm", &a, &b, (double)binds, "binds");
    put("storm.binds", "%ld", binds);
    put("storm.answers", "%ld", total_unmatched(1, opt_devices) - answers_before);
    note("bind storm %.0f/s for %.0f s: %ld binds, cpu %.3f %% of a core", opt_bind_rate,
         opt_bind_storm, binds,
         (double)(b.cpu_ns - a.cpu_ns) / 1e7 / ((double)(b.t_ns - a.t_ns) / 1e9));
    put("steady.rss_kib", "%ld", b.rss_kb);
    return b.rss_kb;
}

static void usage(void) {
    fprintf(stderr,
            "usage: gw_loadgen --broker URI --identity ID --pid PID [--out FILE] [--label NAME]\n"
            "  [--devices N] [--prefix NAME] [--step-seconds S] [--search-seconds S] "
            "[--overload-seconds S]\n"
            "  [--recovery-seconds S] [--idle-seconds S] [--max-p99-ms MS] [--search-start R] "
            "[--search-cap R]\n"
            "  [--total-requests N] [--drain-seconds S] [--max-backlog N] [--report-qos 0|1] "
            "[--no-nodelay]\n"
            "  [--broker-pid PID] [--only-steps] [--bind-storm S [--bind-rate R]]\n"
            "  gw_loadgen --sample-only S --pid PID [--out FILE] [--label NAME]\n");
    exit(2);
}

static double num_arg(const char* s) {
    char* end = NULL;
    double v = strtod(s, &end);
    if (end == s || *end != '\0' || v < 0) usage();
    return v;
}

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : NULL;
#define OPT(name) (strcmp(a, name) == 0 && v != NULL && ++i)
        if (OPT("--broker"))
            opt_broker = v;
        else if (OPT("--identity"))
            opt_identity = v;
        else if (OPT("--pid"))
            opt_pid = (int)num_arg(v);
        else if (OPT("--broker-pid"))
            opt_broker_pid = (int)num_arg(v);
        else if (OPT("--out"))
            opt_out = v;
        else if (OPT("--label"))
            opt_label = v;
        else if (OPT("--prefix"))
            opt_prefix = v;
        else if (OPT("--devices"))
            opt_devices = (int)num_arg(v);
        else if (OPT("--step-seconds"))
            opt_step_s = num_arg(v);
        else if (OPT("--search-seconds"))
            opt_search_s = num_arg(v);
        else if (OPT("--overload-seconds"))
            opt_overload_s = num_arg(v);
        else if (OPT("--recovery-seconds"))
            opt_recovery_s = num_arg(v);
        else if (OPT("--idle-seconds"))
            opt_idle_s = num_arg(v);
        else if (OPT("--max-p99-ms"))
            opt_max_p99_ms = num_arg(v);
        else if (OPT("--search-start"))
            opt_search_start = num_arg(v);
        else if (OPT("--search-cap"))
            opt_search_cap = num_arg(v);
        else if (OPT("--total-requests"))
            opt_total = num_arg(v);
        else if (OPT("--drain-seconds"))
            opt_drain_s = num_arg(v);
        else if (OPT("--sample-only")) {
            opt_sample_only = 1;
            opt_idle_s = num_arg(v);
        } else if (OPT("--report-qos"))
            opt_report_qos = (int)num_arg(v) > 0;
        else if (OPT("--bind-storm"))
            opt_bind_storm = num_arg(v);
        else if (OPT("--bind-rate"))
            opt_bind_rate = num_arg(v);
        else if (strcmp(a, "--no-nodelay") == 0)
            opt_nodelay = 0;
        else if (strcmp(a, "--only-steps") == 0)
            opt_only_steps = 1;
        else
            usage();
#undef OPT
    }
    g_out = strcmp(opt_out, "-") == 0 ? stdout : fopen(opt_out, "w");
    if (g_out == NULL) {
        perror(opt_out);
        return 1;
    }
    if (opt_sample_only) {
        /* CPU, wake-ups, reads and memory of --pid over a window, nothing sent. */
        if (opt_pid <= 0) usage();
        proc_sample a = sample_proc(opt_pid);
        sleep_until_ns(a.t_ns + (int64_t)(opt_idle_s * 1e9));
        proc_sample b = sample_proc(opt_pid);
        put_cpu("window", &a, &b, 0, "");
        put("window.vmhwm_kib", "%ld", b.hwm_kb);
        return 0;
    }
    if (opt_broker == NULL || opt_identity == NULL || opt_pid <= 0 || opt_devices < 1 ||
        opt_devices > MAX_DEVICES || opt_step_s <= 0 || opt_search_s <= 0 || opt_bind_rate <= 0)
        usage();
    snprintf(g_position_topic, sizeof g_position_topic, "positioning/%s", opt_identity);
    snprintf(g_command_topic, sizeof g_command_topic, "ser2dev/%s", opt_identity);
    for (int d = 1; d <= opt_devices; ++d) {
        snprintf(g_topics[d], sizeof g_topics[d], "app2dev/%s%d", opt_prefix, d);
        g_queue[d] = calloc(QUEUE_CAP, sizeof(pending));
    }

    if (connect_client(&g_sub, "sub", 1) != 0 || connect_client(&g_pub, "pub", 0) != 0) {
        note("cannot create the clients");
        return 1;
    }
    int64_t deadline = now_ns() + 10000000000LL;
    while (!(g_connected_pub && g_subscribed)) {
        if (now_ns() > deadline) {
            note("no connection to %s", opt_broker);
            return 1;
        }
        sleep_ms(10);
    }
    if (bind_devices() != 0) return 1;
    note("%d devices bound", opt_devices);

    long requests = 0;
    const long unmatched_after_bind = total_unmatched(1, opt_devices);
    proc_sample start = sample_proc(opt_pid);

    /* Idle: bound, subscribed, nothing sent. */
    proc_sample ia = sample_proc(opt_pid);
    sleep_until_ns(ia.t_ns + (int64_t)(opt_idle_s * 1e9));
    proc_sample ib = sample_proc(opt_pid);
    put_cpu("idle", &ia, &ib, 0, "");
    note("idle: cpu %.4f %% of a core, %.2f wake-ups/s, rss %ld KiB",
         (double)(ib.cpu_ns - ia.cpu_ns) / 1e7 / ((double)(ib.t_ns - ia.t_ns) / 1e9),
         (double)(ib.vcsw - ia.vcsw) / ((double)(ib.t_ns - ia.t_ns) / 1e9), ib.rss_kb);

    long rss_before_soak;
    if (opt_bind_storm > 0) {
        rss_before_soak = storm_step();
    } else {
        /* Latency at fixed rates. */
        step* s200 = measured_step("lat200", 200, 1, opt_step_s, 1);
        requests += s200->sent;
        step* s200q0 = measured_step("lat200q0", 200, 0, opt_step_s, 1);
        requests += s200q0->sent;
        step* s2k = measured_step("lat2000", 2000, 1, opt_step_s, 1);
        requests += s2k->sent;
        proc_sample steady = sample_proc(opt_pid);
        put("steady.rss_kib", "%ld", steady.rss_kb);

        rss_before_soak = opt_only_steps ? steady.rss_kb : beyond_fixed_rates(&requests, s200);
    }
    proc_sample end = sample_proc(opt_pid);
    put("run.requests", "%ld", requests);
    put("run.rss_before_soak_kib", "%ld", rss_before_soak);
    put("run.rss_end_kib", "%ld", end.rss_kb);
    put("run.vmhwm_kib", "%ld", end.hwm_kb);
    put("run.cpu_ms", "%.1f", (double)(end.cpu_ns - start.cpu_ns) / 1e6);
    put("run.unmatched_reports", "%ld", total_unmatched(1, opt_devices) - unmatched_after_bind);
    put("run.foreign_reports", "%ld", g_foreign);

    MQTTAsync_disconnectOptions disc = MQTTAsync_disconnectOptions_initializer;
    disc.timeout = 1000;
    MQTTAsync_disconnect(g_pub, &disc);
    MQTTAsync_disconnect(g_sub, &disc);
    sleep_ms(200);
    MQTTAsync_destroy(&g_pub);
    MQTTAsync_destroy(&g_sub);
    if (g_out != stdout) fclose(g_out);
    return 0;
}
