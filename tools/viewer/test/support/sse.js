'use strict';
// A small Server-Sent Events reader for the tests: collects every event of one
// stream as { event, data } with data parsed as JSON.
const http = require('node:http');
const { waitFor } = require('./procs');

function openEvents(url) {
  const events = [];
  let buf = '';
  const req = http.get(new URL('events', url), (res) => {
    res.setEncoding('utf8');
    res.on('data', (chunk) => {
      buf += chunk;
      let i;
      while ((i = buf.indexOf('\n\n')) >= 0) {
        const block = buf.slice(0, i);
        buf = buf.slice(i + 2);
        const ev = { event: 'message', data: '' };
        for (const line of block.split('\n')) {
          if (line.startsWith('event: ')) ev.event = line.slice(7);
          else if (line.startsWith('data: ')) ev.data += line.slice(6);
        }
        if (ev.data) events.push({ event: ev.event, data: JSON.parse(ev.data) });
      }
    });
  });
  req.on('error', () => {});
  return {
    events,
    next: (what, pred, timeoutMs) => waitFor(what, () => events.find(pred), timeoutMs),
    close: () => req.destroy(),
  };
}

module.exports = { openEvents };
