#!/usr/bin/env node
'use strict';
// Viewer service: subscribes to the gateway's position topic and pushes every
// report to the pages over Server-Sent Events. It only ever subscribes: it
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

  const positions = new Positions(settings.tags, settings.trail);
  const pages = new Set();
  const info = {
    gatewayId: settings.gatewayId,
    topic: settings.topic,
    broker_uri: settings.broker,
    staleAfterMs: settings.staleAfterMs,
    trail: settings.trail,
  };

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
  function dropped(reason) {
    push('dropped', positions.dropped);
    unlogged++;
    const now = Date.now();
    if (now - lastDropLog >= DROP_LOG_INTERVAL_MS) {
      logError(`dropped ${unlogged} message(s) on ${JSON.stringify(settings.topic)}, last: ${reason}`);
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
    client.subscribe(settings.topic, { qos: 1 }, (err, granted) => {
      if (err) setBroker('error', `subscription failed: ${err.message}`);
      else if (granted && granted[0] && granted[0].qos === 128) setBroker('error', 'the broker refused the subscription');
      else setBroker('connected', `subscribed to ${settings.topic}`);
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
    if (topic !== settings.topic) return;
    const checked = parseReport(payload);
    if (checked.error) {
      positions.reject(checked.error);
      dropped(checked.error);
      return;
    }
    const event = positions.accept(checked.report, Date.now());
    if (event) push('report', event);
    else dropped(positions.dropped.lastReason);
  });

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://viewer');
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
      res.write(`retry: 1000\nevent: snapshot\ndata: ${JSON.stringify(positions.snapshot(Date.now(), info))}\n\n`);
      pages.add(res);
      req.on('close', () => pages.delete(res));
      return;
    }
    if (url.pathname === '/state') {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
      res.end(JSON.stringify(positions.snapshot(Date.now(), info)));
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
