'use strict';
// Settings of the viewer service: command line first, then the environment,
// then defaults. The broker, credentials and identity directory use the same
// environment variables as the gateway, so one environment serves both.
// Everything here is pure (the identity file is read through `readFile`), so
// the parsing is tested from tables of good and bad cases.

const path = require('node:path');

const IDENTITY_FILE = 'Deviceld.txt';
// The gateway's own defaults, so a viewer beside an installed gateway needs no settings.
const DEFAULT_BROKER = 'tcp://localhost:1883';
const DEFAULT_IDENTITY_DIR = '/etc/positioning-gateway';
const POSITION_TOPIC_PREFIX = 'positioning/';

const USAGE = `usage: positioning-viewer [options]
  --broker URI          MQTT broker (env GATEWAY_BROKER_ADDRESS; default tcp://localhost:1883)
  --gateway-id ID       gateway identity; the position topic is "positioning/" + ID
  --identity-dir DIR    read the identity from DIR/Deviceld.txt (env GATEWAY_IDENTITY_DIR;
                        default /etc/positioning-gateway)
  --tags LIST           tags to show, e.g. 1-20 or 1,3,5-8 (env VIEWER_TAGS; default 1-20)
  --listen HOST:PORT    address of the page (env VIEWER_LISTEN; default 127.0.0.1:8080; port 0 picks one)
  --stale-after SECONDS no-report warning after this long (env VIEWER_STALE_AFTER_S; default 5)
  --trail N             points kept per tag for the trail (env VIEWER_TRAIL; default 20)
  --client-id ID        MQTT client id of the viewer (env VIEWER_CLIENT_ID; default positioning-viewer-PID)
  --help                show this text
Broker credentials: env GATEWAY_USERNAME and GATEWAY_PASSWORD (empty user name: none sent).
The gateway identity comes from --gateway-id, else from the identity file.`;

const OPTIONS = new Set([
  'broker', 'gateway-id', 'identity-dir', 'tags', 'listen', 'stale-after', 'trail', 'client-id',
]);

const MAX_TAGS = 1000;

class SettingsError extends Error {}

// Non-negative decimal integer text without sign, fraction or exponent, up to max.
function parseUint(text, what, max) {
  if (!/^[0-9]+$/.test(text)) throw new SettingsError(`${what}: "${text}" is not a whole number`);
  const n = Number(text);
  if (!Number.isSafeInteger(n) || n > max) throw new SettingsError(`${what}: ${text} is larger than ${max}`);
  return n;
}

// "1-20", "3", "1,3,5-8" -> ascending list of distinct tag numbers.
function parseTagList(text) {
  const tags = new Set();
  if (text.trim() === '') throw new SettingsError('tags: empty list');
  for (const part of text.split(',')) {
    const item = part.trim();
    const m = /^([0-9]+)(?:-([0-9]+))?$/.exec(item);
    if (!m) throw new SettingsError(`tags: "${item}" is neither a number nor a range A-B`);
    const lo = parseUint(m[1], 'tags', 2147483647);
    const hi = m[2] === undefined ? lo : parseUint(m[2], 'tags', 2147483647);
    if (hi < lo) throw new SettingsError(`tags: range "${item}" runs backwards`);
    if (hi - lo + 1 + tags.size > MAX_TAGS) throw new SettingsError(`tags: more than ${MAX_TAGS} tags`);
    for (let t = lo; t <= hi; t++) tags.add(t);
  }
  return [...tags].sort((a, b) => a - b);
}

// "HOST:PORT" or "PORT" -> { host, port }; host defaults to loopback.
function parseListen(text) {
  const m = /^(?:(.*):)?([0-9]+)$/.exec(text);
  if (!m) throw new SettingsError(`listen: "${text}" is not HOST:PORT`);
  let host = m[1] === undefined || m[1] === '' ? '127.0.0.1' : m[1];
  if (host.startsWith('[') && host.endsWith(']')) host = host.slice(1, -1);
  return { host, port: parseUint(m[2], 'listen', 65535) };
}

function parseBroker(text) {
  let url;
  try {
    url = new URL(text);
  } catch {
    throw new SettingsError(`broker: "${text}" is not a URI like tcp://host:1883`);
  }
  if (!['tcp:', 'mqtt:'].includes(url.protocol) || url.hostname === '') {
    throw new SettingsError(`broker: "${text}" is not a URI like tcp://host:1883`);
  }
  return text;
}

// The identity is used as the gateway uses it (one final line end of the file
// removed), so the topic matches; it must still make a valid single topic to
// subscribe to.
function checkIdentity(id, source) {
  if (id === '') throw new SettingsError(`gateway identity from ${source} is empty`);
  if (/[+#\u0000]/.test(id)) {
    throw new SettingsError(`gateway identity from ${source} holds "+", "#" or NUL, which no topic may hold`);
  }
  return id;
}

function parseArgs(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--help' || arg === '-h') {
      opts.help = true;
      continue;
    }
    const m = /^--([a-z-]+)(?:=(.*))?$/s.exec(arg);
    if (!m || !OPTIONS.has(m[1])) throw new SettingsError(`unknown argument "${arg}"`);
    let value = m[2];
    if (value === undefined) {
      if (i + 1 >= argv.length) throw new SettingsError(`--${m[1]} needs a value`);
      value = argv[++i];
    }
    opts[m[1]] = value;
  }
  return opts;
}

// argv: arguments after the script name; env: process.env-like object;
// readFile(path) -> string (raises when the file cannot be read).
function loadSettings(argv, env, readFile) {
  const opts = parseArgs(argv);
  if (opts.help) return { help: true };
  const pick = (opt, envName, dflt) => {
    if (opts[opt] !== undefined) return opts[opt];
    if (envName && env[envName] !== undefined && env[envName] !== '') return env[envName];
    return dflt;
  };

  let gatewayId;
  let identitySource;
  if (opts['gateway-id'] !== undefined) {
    gatewayId = checkIdentity(opts['gateway-id'], '--gateway-id');
  } else {
    const dir = pick('identity-dir', 'GATEWAY_IDENTITY_DIR', DEFAULT_IDENTITY_DIR);
    identitySource = path.join(dir, IDENTITY_FILE);
    let text;
    try {
      text = readFile(identitySource);
    } catch (err) {
      throw new SettingsError(`cannot read the gateway identity from ${identitySource}: ${err.message}`);
    }
    gatewayId = checkIdentity(text.replace(/\r?\n$/, ''), identitySource);
  }

  const staleAfterS = parseUint(pick('stale-after', 'VIEWER_STALE_AFTER_S', '5'), 'stale-after', 86400);
  if (staleAfterS === 0) throw new SettingsError('stale-after: must be at least 1 second');
  const trail = parseUint(pick('trail', 'VIEWER_TRAIL', '20'), 'trail', 1000);
  if (trail === 0) throw new SettingsError('trail: must keep at least the last point');

  return {
    broker: parseBroker(pick('broker', 'GATEWAY_BROKER_ADDRESS', DEFAULT_BROKER)),
    username: env.GATEWAY_USERNAME || '',
    password: env.GATEWAY_PASSWORD || '',
    clientId: pick('client-id', 'VIEWER_CLIENT_ID', `positioning-viewer-${process.pid}`),
    gatewayId,
    identitySource: identitySource || '--gateway-id',
    topic: POSITION_TOPIC_PREFIX + gatewayId,
    tags: parseTagList(pick('tags', 'VIEWER_TAGS', '1-20')),
    listen: parseListen(pick('listen', 'VIEWER_LISTEN', '127.0.0.1:8080')),
    staleAfterMs: staleAfterS * 1000,
    trail,
  };
}

module.exports = { loadSettings, parseTagList, parseListen, SettingsError, USAGE, IDENTITY_FILE };
