#!/usr/bin/env node
'use strict';
// Viewer service: subscribes to the gateway's position topic and pushes every
// report to the pages over Server-Sent Events; it also lists every gateway on
// the broker from their status topics, and shows the map of the one picked on
// the page (POST /select?gateway=ID). It only ever subscribes: it
// never publishes, so it binds no tag and requests nothing (a binding made here
// would take the tag away from a real device).
//
// Everything runs on Node's one event-loop thread: the MQTT client's events,
// the HTTP requests and the timers.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const mqtt = require('mqtt');
const { loadSettings, SettingsError, USAGE } = require('./settings');
const { parseReport } = require('./report');
const { Positions } = require('./positions');
const { STATUS_FILTER, statusTopicOf, gatewayOfStatusTopic, parseStatus, Fleet } = require('./fleet');

const PUBLIC_DIR = path.join(__dirname, '..', 'public');
const STATIC_FILES = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/index.html': ['index.html', 'text/html; charset=utf-8'],
  '/viewer.js': ['viewer.js', 'text/javascript; charset=utf-8'],
  '/viewer.css': ['viewer.css', 'text/css; charset=utf-8'],
};
const HEARTBEAT_MS = 15000;
// A page that stops reading is dropped once this much is queued for it; its
// EventSource reconnects and starts again from a fresh snapshot.
const MAX_QUEUED_BYTES = 4 * 1024 * 1024;
const DROP_LOG_INTERVAL_MS = 10000;

function log(line) {
  process.stdout.write(`viewer: ${line}\n`);
}
function logError(line) {
  process.stderr.write(`viewer: ${line}\n`);
}

function main() {
  let settings;
  try {
    settings = loadSettings(process.argv.slice(2), process.env, (p) => fs.readFileSync(p, 'utf8'));
  } catch (err) {
    if (!(err instanceof SettingsError)) throw err;
    logError(err.message);
    process.stderr.write(`${USAGE}\n`);
    process.exit(2);
  }
  if (settings.help) {
    process.stdout.write(`${USAGE}\n`);
    return;
  }
  if (/\s/.test(settings.gatewayId)) {
    logError(`note: the gateway identity ${JSON.stringify(settings.gatewayId)} holds white space; it is used as it stands, as the gateway does`);
  }

  let positions = new Positions(settings.tags, settings.trail);
  const fleet = new Fleet();
  const pages = new Set();
  const info = {
    gatewayId: settings.gatewayId,
    topic: settings.topic,
    broker_uri: settings.broker,
    staleAfterMs: settings.staleAfterMs,
    trail: settings.trail,
    statusFilter: STATUS_FILTER,
  };

  const snapshot = (now) => positions.snapshot(now, { ...info, fleet: fleet.list(now) });

  function push(event, data) {
    const text = `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;
    for (const res of pages) {
      if (res.writableLength > MAX_QUEUED_BYTES) {
        res.destroy();
        pages.delete(res);
        continue;
      }
      res.write(text);
    }
  }

  function setBroker(state, detail) {
    const b = positions.broker;
    if (b.state === state && b.detail === detail) return;
    positions.broker = { state, detail };
    push('broker', positions.broker);
    const line = `broker ${settings.broker}: ${state}${detail ? ` (${detail})` : ''}`;
    if (state === 'connected') log(line);
    else logError(line);
  }

  // Dropped messages are reported at once the first time, then summed up at
  // most every DROP_LOG_INTERVAL_MS so a noisy topic cannot flood the log.
  let lastDropLog = 0;
  let unlogged = 0;
  // topic: the dropped message's topic (the last one is named in a summary).
  function dropped(topic, reason) {
    push('dropped', positions.dropped);
    unlogged++;
    const now = Date.now();
    if (now - lastDropLog >= DROP_LOG_INTERVAL_MS) {
      logError(`dropped ${unlogged} message(s) on ${JSON.stringify(topic)}, last: ${reason}`);
      lastDropLog = now;
      unlogged = 0;
    }
  }

  const client = mqtt.connect(settings.broker, {
    clientId: settings.clientId,
    username: settings.username || undefined,
    password: settings.username ? settings.password : undefined,
    clean: true,
    keepalive: 60,
    reconnectPeriod: 1000,
    connectTimeout: 5000,
    resubscribe: false,
  });
  client.on('connect', () => {
    // A clean session keeps nothing, so subscribe again at every connection.
    const topics = [info.topic, STATUS_FILTER];
    client.subscribe(topics, { qos: 1 }, (err, granted) => {
      if (err) setBroker('error', `subscription failed: ${err.message}`);
      else if (granted && granted.some((g) => g.qos === 128)) setBroker('error', 'the broker refused the subscription');
      else setBroker('connected', `subscribed to ${topics.join(', ')}`);
    });
  });
  client.on('error', (err) => setBroker('unreachable', err.message || String(err)));
  client.on('close', () => {
    if (positions.broker.state === 'connected') setBroker('unreachable', 'connection closed');
  });
  client.on('offline', () => {
    if (positions.broker.state !== 'unreachable') setBroker('unreachable', 'offline');
  });
  client.on('message', (topic, payload) => {
    const gateway = gatewayOfStatusTopic(topic);
    if (gateway !== null) {
      onStatus(gateway, payload);
      return;
    }
    if (topic !== info.topic) return;
    const checked = parseReport(payload);
    if (checked.error) {
      positions.reject(checked.error);
      dropped(topic, checked.error);
      return;
    }
    const event = positions.accept(checked.report, Date.now());
    if (event) push('report', event);
    else dropped(topic, positions.dropped.lastReason);
  });

  function onStatus(gateway, payload) {
    const now = Date.now();
    if (payload.length === 0) {
      if (fleet.remove(gateway)) push('gateway-gone', { id: gateway });
      return;
    }
    const checked = parseStatus(payload);
    if (checked.error) {
      dropped(statusTopicOf(gateway), checked.error);
      return;
    }
    fleet.set(gateway, checked.status, now);
    push('gateway', fleet.entry(gateway, now));
  }

  // The map shows one gateway at a time, for every page: picking another one
  // moves the position subscription to its topic and starts an empty map.
  function select(gateway) {
    if (gateway === info.gatewayId) return;
    const old = info.topic;
    info.gatewayId = gateway;
    info.topic = `positioning/${gateway}`;
    const broker = positions.broker;
    positions = new Positions(settings.tags, settings.trail);
    positions.broker = broker;
    if (client.connected) {
      client.unsubscribe(old);
      client.subscribe(info.topic, { qos: 1 });
    }
    log(`showing ${JSON.stringify(info.topic)}`);
    push('snapshot', snapshot(Date.now()));
  }

  const server = http.createServer((req, res) => {
    // The request target is a path (anything else is no request for this
    // server); it is put after the origin as it stands, since as a relative
    // URL "//state" would name a host "state" and the path "/".
    if (!req.url.startsWith('/')) {
      res.writeHead(400, { 'Content-Type': 'text/plain' }).end('bad request target\n');
      return;
    }
    const url = new URL(`http://viewer${req.url}`);
    if (req.method === 'POST' && url.pathname === '/select') {
      const gateway = url.searchParams.get('gateway');
      // Only a gateway in the list: its identity is known to stand in a topic.
      if (gateway === null || !fleet.gateways.has(gateway)) {
        res.writeHead(404, { 'Content-Type': 'text/plain' }).end('no such gateway\n');
        return;
      }
      select(gateway);
      res.writeHead(204).end();
      return;
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { Allow: 'GET, HEAD' }).end();
      return;
    }
    if (url.pathname === '/events') {
      res.writeHead(200, {
        'Content-Type': 'text/event-stream; charset=utf-8',
        'Cache-Control': 'no-store',
        Connection: 'keep-alive',
      });
      res.write(`retry: 1000\nevent: snapshot\ndata: ${JSON.stringify(snapshot(Date.now()))}\n\n`);
      pages.add(res);
      req.on('close', () => pages.delete(res));
      return;
    }
    if (url.pathname === '/state') {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
      res.end(JSON.stringify(snapshot(Date.now())));
      return;
    }
    const file = STATIC_FILES[url.pathname];
    if (!file) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found\n');
      return;
    }
    fs.readFile(path.join(PUBLIC_DIR, file[0]), (err, body) => {
      if (err) {
        res.writeHead(500, { 'Content-Type': 'text/plain' }).end('cannot read page\n');
        return;
      }
      res.writeHead(200, { 'Content-Type': file[1], 'Cache-Control': 'no-cache' });
      res.end(req.method === 'HEAD' ? undefined : body);
    });
  });
  const heartbeat = setInterval(() => {
    for (const res of pages) res.write(': ping\n\n');
  }, HEARTBEAT_MS);

  server.on('error', (err) => {
    logError(`cannot serve the page on ${settings.listen.host}:${settings.listen.port}: ${err.message}`);
    process.exit(1);
  });
  server.listen(settings.listen.port, settings.listen.host, () => {
    const addr = server.address();
    const host = addr.family === 'IPv6' ? `[${addr.address}]` : addr.address;
    log(`showing ${JSON.stringify(settings.topic)} from ${settings.broker}`);
    log(`page at http://${host}:${addr.port}/`);
  });

  let stopping = false;
  function stop(signal) {
    if (stopping) return;
    stopping = true;
    log(`stopping (${signal})`);
    clearInterval(heartbeat);
    for (const res of pages) res.end();
    server.close();
    client.end(true, () => process.exit(0));
    setTimeout(() => process.exit(0), 2000).unref();
  }
  process.on('SIGINT', () => stop('SIGINT'));
  process.on('SIGTERM', () => stop('SIGTERM'));
}

main();
