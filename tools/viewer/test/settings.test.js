'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadSettings, parseTagList, parseListen, SettingsError } = require('../src/settings');

const noFile = () => { throw new Error('ENOENT: no such file'); };

test('tag lists', () => {
  const good = [
    ['1-20', Array.from({ length: 20 }, (_, i) => i + 1)],
    ['3', [3]],
    ['0', [0]],
    ['5-8, 1,3', [1, 3, 5, 6, 7, 8]],
    ['2,2,1-2', [1, 2]],
  ];
  for (const [text, tags] of good) assert.deepEqual(parseTagList(text), tags, text);
  for (const bad of ['', ' ', '1-', '-3', '5-3', 'a', '1,,2', '1.5', '+1', '0x10', '1-1001', '99999999999']) {
    assert.throws(() => parseTagList(bad), SettingsError, bad);
  }
});

test('listen addresses', () => {
  assert.deepEqual(parseListen('8080'), { host: '127.0.0.1', port: 8080 });
  assert.deepEqual(parseListen('0.0.0.0:0'), { host: '0.0.0.0', port: 0 });
  assert.deepEqual(parseListen('[::1]:9000'), { host: '::1', port: 9000 });
  for (const bad of ['', 'host', 'host:', ':65536', '127.0.0.1:-1']) assert.throws(() => parseListen(bad), SettingsError, bad);
});

test('command line beats environment, environment beats defaults', () => {
  const env = { GATEWAY_BROKER_ADDRESS: 'tcp://10.0.0.1:1883', VIEWER_TAGS: '1-3', GATEWAY_USERNAME: 'u', GATEWAY_PASSWORD: 'p' };
  const s = loadSettings(['--gateway-id', 'GW', '--broker=tcp://127.0.0.1:1999'], env, noFile);
  assert.equal(s.broker, 'tcp://127.0.0.1:1999');
  assert.deepEqual(s.tags, [1, 2, 3]);
  assert.equal(s.topic, 'positioning/GW');
  assert.deepEqual([s.username, s.password], ['u', 'p']);
  const d = loadSettings(['--gateway-id', 'GW'], {}, noFile);
  assert.equal(d.broker, 'tcp://localhost:1883');
  assert.equal(d.tags.length, 20);
  assert.deepEqual(d.listen, { host: '127.0.0.1', port: 8080 });
  assert.equal(d.staleAfterMs, 5000);
  assert.match(d.clientId, /^positioning-viewer-\d+$/);
});

test('identity comes from the identity file, one final line end removed like the gateway does', () => {
  const files = { '/etc/gw/Deviceld.txt': 'GW-7\n', '/etc/crlf/Deviceld.txt': 'GW-8\r\n\n' };
  const read = (p) => { if (!(p in files)) throw new Error('ENOENT'); return files[p]; };
  assert.equal(loadSettings([], { GATEWAY_IDENTITY_DIR: '/etc/gw' }, read).topic, 'positioning/GW-7');
  assert.equal(loadSettings(['--identity-dir', '/etc/gw'], { GATEWAY_IDENTITY_DIR: '/x' }, read).gatewayId, 'GW-7');
  assert.equal(loadSettings([], { GATEWAY_IDENTITY_DIR: '/etc/crlf' }, read).gatewayId, 'GW-8\r\n');
  assert.equal(loadSettings(['--gateway-id', 'A'], { GATEWAY_IDENTITY_DIR: '/etc/gw' }, read).gatewayId, 'A');
});

test('bad settings are refused with a reason', () => {
  const cases = [
    [[], {}, /cannot read the gateway identity from \/etc\/positioning-gateway\/Deviceld.txt: ENOENT/],
    [[], { GATEWAY_IDENTITY_DIR: '/nowhere' }, /cannot read the gateway identity from \/nowhere\/Deviceld.txt/],
    [['--gateway-id', ''], {}, /empty/],
    [['--gateway-id', 'a/+'], {}, /"\+", "#"/],
    [['--gateway-id', 'a#'], {}, /"\+", "#"/],
    [['--gateway-id', 'G', '--broker', 'http://h:1883'], {}, /broker/],
    [['--gateway-id', 'G', '--broker', 'localhost'], {}, /broker/],
    [['--gateway-id', 'G', '--stale-after', '0'], {}, /stale-after/],
    [['--gateway-id', 'G', '--stale-after', '1.5'], {}, /stale-after/],
    [['--gateway-id', 'G', '--trail', '0'], {}, /trail/],
    [['--gateway-id', 'G', '--tags'], {}, /needs a value/],
    [['--gateway-id', 'G', '--bind', 'x'], {}, /unknown argument/],
    [['G'], {}, /unknown argument/],
    [['--gateway-id', 'G'], { VIEWER_TAGS: 'all' }, /tags/],
  ];
  for (const [argv, env, re] of cases) {
    assert.throws(() => loadSettings(argv, env, noFile), (e) => e instanceof SettingsError && re.test(e.message), argv.join(' '));
  }
});
