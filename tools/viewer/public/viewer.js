'use strict';
// The page: one EventSource to the viewer service, a model of the tags, and a
// redraw on the next animation frame whenever the model changed. Ages are kept
// on the page's own clock (the service sends ages, not times). A tag's age is
// that of its last frame when the gateway reports frame times, else that of
// its last report; a tag is greyed out when the gateway calls it stale or no
// report came for the stale time.

(() => {
  const SVG_NS = 'http://www.w3.org/2000/svg';
  const TICK_MS = 250;
  const measure = new URLSearchParams(location.search).has('measure');
  const $ = (id) => document.getElementById(id);

  const model = {
    linkOpen: false,
    info: null, // gatewayId, topic, broker_uri, staleAfterMs, trail
    broker: { state: 'connecting', detail: '' },
    dropped: { invalid: 0, untracked: 0, lastReason: '' },
    // id -> { id, points, lastAt, frameAt, neverSeen, reportStale, count, width, height, z, dirty }
    tags: new Map(),
    lastReportAt: null,
    width: 500,
    height: 500,
    recent: [], // receive times of the last second, for the rate
    fleet: new Map(), // gateway id -> { entry, at (page clock of the status), row }
  };
  const pending = []; // reports received since the last frame (measurement only)
  let frameQueued = false;
  let firstRender = true;
  let gridSize = '';
  if (measure) window.viewerDrawLog = [];

  function colour(id) {
    return `hsl(${Math.round((id * 137.508) % 360)}, 70%, 42%)`;
  }

  function fmtAge(ms) {
    if (ms === null) return '–';
    if (ms < 10000) return `${(ms / 1000).toFixed(1)} s`;
    if (ms < 120000) return `${Math.round(ms / 1000)} s`;
    return `${Math.round(ms / 60000)} min`;
  }

  function el(name, attrs, parent) {
    const e = document.createElementNS(SVG_NS, name);
    for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
    if (parent) parent.appendChild(e);
    return e;
  }

  function niceStep(span) {
    const raw = span / 10;
    const p = 10 ** Math.floor(Math.log10(raw));
    return [1, 2, 5, 10].map((m) => m * p).find((s) => s >= raw);
  }

  function drawGrid() {
    const key = `${model.width}x${model.height}`;
    if (key === gridSize) return;
    gridSize = key;
    const svg = $('map');
    svg.setAttribute('viewBox', `0 0 ${model.width} ${model.height}`);
    $('map-size').textContent = `${model.width} × ${model.height}`;
    const grid = $('grid');
    grid.replaceChildren();
    const step = niceStep(Math.max(model.width, model.height));
    const label = Math.max(model.width, model.height) / 50;
    // Marker and text sizes follow the map size, so any map looks alike.
    svg.style.setProperty('--u', Math.max(model.width, model.height) / 500);
    for (let x = 0; x <= model.width; x += step) {
      el('line', { x1: x, y1: 0, x2: x, y2: model.height, class: (x / step) % 5 === 0 ? 'major' : '' }, grid);
      // A label right of its line would stand outside the map at the right
      // edge (under the table beside it): the last ends at its line instead.
      const last = x + step > model.width;
      el('text', { x: last ? x - 2 : x + 2, y: label * 1.2, 'font-size': label, 'text-anchor': last ? 'end' : 'start' }, grid)
        .textContent = x;
    }
    for (let y = step; y <= model.height; y += step) {
      el('line', { x1: 0, y1: y, x2: model.width, y2: y, class: (y / step) % 5 === 0 ? 'major' : '' }, grid);
      // Above its line; the bottom one also clear of the edge by the font's descent.
      el('text', { x: 2, y: y + step > model.height ? y - label * 0.4 : y - 2, 'font-size': label }, grid).textContent = y;
    }
  }

  function rowFor(tag) {
    if (!tag.row) {
      const tr = document.createElement('tr');
      tr.dataset.tag = tag.id;
      tr.innerHTML = `<td><span class="swatch"></span>${tag.id}</td><td class="x"></td><td class="y"></td><td class="age"></td><td class="count"></td>`;
      tr.querySelector('.swatch').style.background = colour(tag.id);
      tag.row = tr;
    }
    return tag.row;
  }

  function buildTable() {
    const body = document.querySelector('#tag-table tbody');
    body.replaceChildren(...[...model.tags.values()].map(rowFor));
    $('tags').replaceChildren();
  }

  function tagGroup(tag) {
    if (!tag.group) {
      const g = el('g', { class: 'tag', 'data-tag': tag.id }, $('tags'));
      const c = colour(tag.id);
      el('path', { class: 'trail', stroke: c }, g);
      el('circle', { fill: c }, g);
      el('text', { class: 'label', fill: c }, g).textContent = tag.id;
      el('text', { class: 'age' }, g);
      tag.group = g;
    }
    return tag.group;
  }

  // The trail as an SVG path; a jump across more than half the map (a tag
  // leaving one edge and coming in at the other) starts a new piece instead of
  // drawing a line through the whole map.
  function trailPath(points) {
    let d = '';
    let prev = null;
    for (const [x, y] of points) {
      const jump = !prev || Math.abs(x - prev[0]) > model.width / 2 || Math.abs(y - prev[1]) > model.height / 2;
      d += `${jump ? 'M' : 'L'}${x},${y} `;
      prev = [x, y];
    }
    return d.trim();
  }

  function drawTag(tag) {
    const [x, y] = tag.points[tag.points.length - 1];
    const g = tagGroup(tag);
    g.querySelector('path.trail').setAttribute('d', trailPath(tag.points));
    const c = g.querySelector('circle');
    c.setAttribute('cx', x);
    c.setAttribute('cy', y);
    for (const t of g.querySelectorAll('text')) {
      t.setAttribute('x', x);
      t.setAttribute('y', y);
    }
    const row = rowFor(tag);
    row.querySelector('.x').textContent = x;
    row.querySelector('.y').textContent = y;
    row.querySelector('.count').textContent = tag.count;
    tag.dirty = false;
  }

  function render() {
    frameQueued = false;
    drawGrid();
    for (const tag of model.tags.values()) if (tag.dirty) drawTag(tag);
    tick();
    if (measure && pending.length) {
      const at = performance.timeOrigin + performance.now();
      for (const r of pending) window.viewerDrawLog.push([r.id, r.x, r.y, r.z, at]);
    }
    pending.length = 0;
    if (firstRender && model.info) {
      firstRender = false;
      performance.mark('viewer-first-render');
    }
  }

  function queueFrame() {
    if (!frameQueued) {
      frameQueued = true;
      requestAnimationFrame(render);
    }
  }

  // A tag's frame time from a report or snapshot entry (frameAgeMs and stale,
  // null when the reports carry none), on the page's clock.
  function setFrame(tag, frameAgeMs, stale, now) {
    tag.neverSeen = frameAgeMs === -1;
    tag.frameAt = frameAgeMs === null || frameAgeMs < 0 ? null : now - frameAgeMs;
    tag.reportStale = stale === true;
  }

  // Ages, stale marks and the banner; runs every TICK_MS and after each frame.
  function tick() {
    const now = performance.now();
    const stale = model.info ? model.info.staleAfterMs : 5000;
    let seen = 0;
    for (const tag of model.tags.values()) {
      const row = rowFor(tag);
      const reportAge = tag.lastAt === null ? null : now - tag.lastAt;
      const age = tag.frameAt !== null ? now - tag.frameAt : reportAge;
      const isStale = reportAge !== null && (reportAge > stale || tag.reportStale);
      if (reportAge !== null) seen++;
      row.className = reportAge === null ? 'no-report' : isStale ? 'stale' : '';
      row.dataset.ageOf = tag.frameAt !== null ? 'frame' : 'report';
      row.querySelector('.age').textContent = reportAge === null ? 'no report yet' : tag.neverSeen ? 'never seen' : fmtAge(age);
      if (age === null) {
        row.querySelector('.x').textContent = '–';
        row.querySelector('.y').textContent = '–';
        row.querySelector('.count').textContent = '0';
      }
      if (tag.group) {
        tag.group.classList.toggle('stale', isStale);
        tag.group.querySelector('text.age').textContent = tag.neverSeen ? 'never seen' : fmtAge(age);
      }
    }
    while (model.recent.length && now - model.recent[0] > 1000) model.recent.shift();
    setBanner(now, stale, seen);
    const d = model.dropped;
    $('counters').textContent = `${seen} of ${model.tags.size} tags seen` +
      (d.invalid || d.untracked ? ` · dropped ${d.invalid} malformed, ${d.untracked} for other tags (last: ${d.lastReason})` : '');
  }

  function setBanner(now, stale, seen) {
    let state;
    let text;
    const b = model.broker;
    const topic = model.info ? model.info.topic : '';
    if (!model.linkOpen) {
      state = 'service-unreachable';
      text = 'Viewer service unreachable – retrying…';
    } else if (b.state === 'unreachable' || b.state === 'error') {
      state = 'broker-unreachable';
      text = `Broker unreachable${b.detail ? `: ${b.detail}` : ''} – retrying…`;
    } else if (b.state !== 'connected') {
      state = 'broker-connecting';
      text = 'Connecting to the broker…';
    } else if (model.lastReportAt === null) {
      state = 'waiting';
      text = `Connected; no report yet on ${topic}. The gateway reports tags once devices are bound to them.`;
    } else if (now - model.lastReportAt > stale) {
      state = 'no-reports';
      text = `No reports for ${fmtAge(now - model.lastReportAt)} on ${topic} – is the gateway running?`;
    } else {
      state = 'live';
      text = `Live: ${model.recent.length} reports/s, ${seen} of ${model.tags.size} tags seen`;
    }
    if (document.body.dataset.state !== state) document.body.dataset.state = state;
    const banner = $('banner');
    if (banner.textContent !== text) banner.textContent = text;
    const pill = $('broker-state');
    pill.textContent = b.state;
    pill.className = `pill ${b.state}`;
  }

  // The list of gateways: one row each, sorted by identity, red when offline;
  // a click shows that gateway's map (the service switches every page).
  function fleetRow(g) {
    if (!g.row) {
      const tr = document.createElement('tr');
      tr.innerHTML = '<td class="id"></td><td class="state"></td><td class="serial"></td><td class="age"></td>';
      tr.addEventListener('click', () => {
        fetch(`select?gateway=${encodeURIComponent(g.entry.id)}`, { method: 'POST' });
      });
      g.row = tr;
    }
    return g.row;
  }

  function drawFleet() {
    const body = document.querySelector('#fleet-table tbody');
    const ids = [...model.fleet.keys()].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    body.replaceChildren(...ids.map((id) => fleetRow(model.fleet.get(id))));
    const filter = model.info ? model.info.statusFilter : '';
    $('fleet-note').textContent = ids.length ? `${ids.length} gateway(s) on ${filter}` : 'No gateway status seen yet.';
    tickFleet();
  }

  function tickFleet() {
    const now = performance.now();
    const shown = model.info ? model.info.gatewayId : null;
    for (const g of model.fleet.values()) {
      const e = g.entry;
      const row = fleetRow(g);
      row.dataset.gateway = e.id;
      row.className = [e.state, e.serial || '', e.id === shown ? 'selected' : ''].join(' ').trim();
      row.querySelector('.id').textContent = JSON.stringify(e.id).slice(1, -1);
      row.querySelector('.state').textContent = e.state;
      row.querySelector('.serial').textContent = e.serial || '–';
      // While the link streams, frames keep coming (the gateway would have
      // said "silent" otherwise): the reported age stands. Silent or down, no
      // frame came since, so the age grows from the reported one.
      const age = e.lastFrameAgeMs === null ? null
        : e.serial === 'streaming' ? e.lastFrameAgeMs : e.lastFrameAgeMs + (now - g.at);
      row.querySelector('.age').textContent = fmtAge(age);
    }
  }

  function onGateway(entry) {
    const g = model.fleet.get(entry.id) || {};
    g.entry = entry;
    g.at = performance.now() - entry.statusAgeMs;
    const isNew = !model.fleet.has(entry.id);
    model.fleet.set(entry.id, g);
    if (isNew) drawFleet();
    else tickFleet();
  }

  function onSnapshot(snap) {
    const now = performance.now();
    model.info = snap;
    model.broker = snap.broker;
    model.dropped = snap.dropped;
    model.lastReportAt = snap.lastReportAgeMs === null ? null : now - snap.lastReportAgeMs;
    model.recent = [];
    model.tags = new Map(snap.tags.map((t) => {
      const tag = {
        id: t.id, points: t.points, lastAt: t.ageMs === null ? null : now - t.ageMs,
        count: t.count, width: t.width, height: t.height, z: t.z, dirty: t.points.length > 0,
      };
      setFrame(tag, t.frameAgeMs, t.stale, now);
      return [t.id, tag];
    }));
    const latest = snap.tags.filter((t) => t.ageMs !== null).sort((a, b) => a.ageMs - b.ageMs)[0];
    if (latest) {
      model.width = latest.width;
      model.height = latest.height;
    }
    $('gateway-id').textContent = JSON.stringify(snap.gatewayId).slice(1, -1);
    $('topic').textContent = JSON.stringify(snap.topic).slice(1, -1);
    $('broker-uri').textContent = snap.broker_uri;
    model.fleet = new Map();
    for (const entry of snap.fleet || []) {
      model.fleet.set(entry.id, { entry, at: now - entry.statusAgeMs });
    }
    drawFleet();
    buildTable();
    queueFrame();
  }

  function onReport(r) {
    const tag = model.tags.get(r.id);
    if (!tag) return;
    const now = performance.now();
    tag.points.push([r.x, r.y]);
    if (tag.points.length > model.info.trail) tag.points.splice(0, tag.points.length - model.info.trail);
    tag.lastAt = now;
    setFrame(tag, r.frameAgeMs, r.stale, now);
    tag.count = r.count;
    tag.z = r.z;
    tag.dirty = true;
    model.lastReportAt = now;
    model.width = r.width;
    model.height = r.height;
    model.recent.push(now);
    if (measure) pending.push(r);
    queueFrame();
  }

  function connect() {
    const source = new EventSource('events');
    source.addEventListener('open', () => {
      model.linkOpen = true;
    });
    source.addEventListener('error', () => {
      model.linkOpen = false;
      tick();
    });
    source.addEventListener('snapshot', (e) => {
      model.linkOpen = true;
      onSnapshot(JSON.parse(e.data));
    });
    source.addEventListener('report', (e) => onReport(JSON.parse(e.data)));
    source.addEventListener('broker', (e) => {
      model.broker = JSON.parse(e.data);
      tick();
    });
    source.addEventListener('gateway', (e) => onGateway(JSON.parse(e.data)));
    source.addEventListener('gateway-gone', (e) => {
      model.fleet.delete(JSON.parse(e.data).id);
      drawFleet();
    });
    source.addEventListener('dropped', (e) => {
      model.dropped = JSON.parse(e.data);
    });
  }

  setInterval(() => {
    tick();
    tickFleet();
  }, TICK_MS);
  connect();
  tick();
})();
