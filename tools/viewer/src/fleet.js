'use strict';
// The gateways on the broker, from their retained status messages on
// STATUS_TOPIC_PREFIX + identity + "/status": state (online/offline), serial
// state and the age of the last frame. A gateway's last will sets its state to
// offline when it dies, so the list shows that too. Owned by the service's one
// JavaScript thread.

// The one place that names where gateways publish their status.
const STATUS_TOPIC_PREFIX = 'positioning-gateway/';
const STATUS_FILTER = `${STATUS_TOPIC_PREFIX}+/status`;
const STATES = new Set(['online', 'offline']);
const SERIAL_STATES = new Set(['streaming', 'silent', 'down']);

function statusTopicOf(gateway) {
  return `${STATUS_TOPIC_PREFIX}${gateway}/status`;
}

// The identity in a status topic, or null for any other topic.
function gatewayOfStatusTopic(topic) {
  if (!topic.startsWith(STATUS_TOPIC_PREFIX)) return null;
  const m = /^([^/]*)\/status$/.exec(topic.slice(STATUS_TOPIC_PREFIX.length));
  return m ? m[1] : null;
}

// payload: Buffer. Returns { status } or { error } (a reason for the log).
// Only `state` is required: the last will carries nothing else.
function parseStatus(payload) {
  let v;
  try {
    v = JSON.parse(payload.toString('utf8'));
  } catch (err) {
    return { error: `status is not JSON: ${err.message}` };
  }
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return { error: 'status is not a JSON object' };
  if (!STATES.has(v.state)) return { error: `status has no valid state: ${JSON.stringify(v.state)}` };
  const serial = SERIAL_STATES.has(v.serial) ? v.serial : null;
  const age = Number.isFinite(v.last_frame_age_ms) && v.last_frame_age_ms >= 0 ? v.last_frame_age_ms : null;
  return {
    status: {
      state: v.state,
      serial: v.state === 'offline' ? null : serial,
      lastFrameAgeMs: v.state === 'offline' ? null : age,
      version: typeof v.version === 'string' ? v.version : '',
    },
  };
}

class Fleet {
  constructor() {
    this.gateways = new Map(); // id -> { id, ...status, receivedAt }
  }

  set(id, status, now) {
    this.gateways.set(id, { id, ...status, receivedAt: now });
  }

  // A retained status cleared (an empty payload): the gateway is gone for good.
  remove(id) {
    return this.gateways.delete(id);
  }

  // One gateway as the page gets it: ages instead of times, as for the
  // positions.
  entry(id, now) {
    const g = this.gateways.get(id);
    return {
      id: g.id, state: g.state, serial: g.serial, lastFrameAgeMs: g.lastFrameAgeMs, version: g.version,
      statusAgeMs: now - g.receivedAt,
    };
  }

  // Every gateway, sorted by identity.
  list(now) {
    return [...this.gateways.keys()].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)).map((id) => this.entry(id, now));
  }
}

module.exports = { STATUS_FILTER, statusTopicOf, gatewayOfStatusTopic, parseStatus, Fleet };
