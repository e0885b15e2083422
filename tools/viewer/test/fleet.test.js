'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { STATUS_FILTER, statusTopicOf, gatewayOfStatusTopic, parseStatus, Fleet } = require('../src/fleet');

test('status topics name their gateway; other topics none', () => {
  const cases = [
    ['positioning-gateway/GW-1/status', 'GW-1'],
    ['positioning-gateway//status', ''],
    ['positioning-gateway/status', null],
    ['positioning-gateway/GW-1', null],
    ['positioning-gateway/a/b/status', null],
    ['positioning-gateway/GW-1/status/x', null],
    ['positioning/GW-1/status', null], // where the status was once, beside the position topic
    ['positioning/GW-1', null],
    ['other/GW-1/status', null],
  ];
  for (const [topic, id] of cases) assert.equal(gatewayOfStatusTopic(topic), id, topic);
  assert.equal(STATUS_FILTER, 'positioning-gateway/+/status');
  for (const id of ['GW-1', '', 'a b']) assert.equal(gatewayOfStatusTopic(statusTopicOf(id)), id);
});

test('a status is read; the last will alone is offline; anything else is refused', () => {
  const full = '{"bindings":2,"broker":"tcp://b:1883","frames":10,"frames_bad_check":0,"last_frame_age_ms":120,'
    + '"reports":3,"serial":"streaming","state":"online","version":"0.2.0"}';
  assert.deepEqual(parseStatus(Buffer.from(full)).status,
    { state: 'online', serial: 'streaming', lastFrameAgeMs: 120, version: '0.2.0' });
  assert.deepEqual(parseStatus(Buffer.from('{"state":"offline"}')).status,
    { state: 'offline', serial: null, lastFrameAgeMs: null, version: '' });
  // Before the first frame the age is null.
  assert.equal(parseStatus(Buffer.from('{"state":"online","serial":"silent","last_frame_age_ms":null}')).status.lastFrameAgeMs, null);
  for (const [payload, re] of [
    ['{"state":', /not JSON/],
    ['[]', /not a JSON object/],
    ['{"serial":"streaming"}', /no valid state/],
    ['{"state":"ONLINE"}', /no valid state/],
  ]) assert.match(parseStatus(Buffer.from(payload)).error, re, payload);
});

test('the list is sorted by identity, with the age of each status', () => {
  const fleet = new Fleet();
  fleet.set('b', parseStatus(Buffer.from('{"state":"online","serial":"down"}')).status, 1000);
  fleet.set('a', parseStatus(Buffer.from('{"state":"online"}')).status, 2000);
  fleet.set('b', parseStatus(Buffer.from('{"state":"offline"}')).status, 3000);
  assert.deepEqual(fleet.list(4000).map((g) => [g.id, g.state, g.statusAgeMs]), [['a', 'online', 2000], ['b', 'offline', 1000]]);
  assert.equal(fleet.remove('a'), true);
  assert.equal(fleet.remove('a'), false);
  assert.deepEqual(fleet.list(4000).map((g) => g.id), ['b']);
});
